// A song from outside: the patch header, the patch image and (optionally) a score.
// Input layout, little-endian: constantsStart, stereoConstantsStart, constantsEnd, the
// image's byte count n (each u32), n bytes of image words, then the sequence bytes. A
// missing or invalid sequence is replaced by a short default score, so that every image
// the validator accepts is loaded and rendered.
#include <cstring>

#include "fuzz_target.h"
#include "fuzz_util.h"
#include "synth/validate.h"

using namespace exemusic;

EXEMUSIC_FUZZ_TARGET(image) {
  fuzz::ByteReader in(data, size);
  SongData song;
  song.header.constantsStart = in.U32();
  song.header.stereoConstantsStart = in.U32();
  song.header.constantsEnd = in.U32();
  const std::vector<std::uint8_t> imageBytes = in.Bytes(in.U32());
  std::vector<std::uint16_t> image(imageBytes.size() / 2);
  if (!image.empty()) std::memcpy(image.data(), imageBytes.data(), image.size() * 2);
  std::vector<std::uint8_t> sequence = in.Rest();
  if (!ValidateSequence(sequence.data(), sequence.size(), nullptr)) sequence = fuzz::DefaultSequence();

  song.image = image.data();
  song.imageWords = image.size();
  song.sequence = sequence.data();
  song.sequenceBytes = sequence.size();
  fuzz::RenderBounded(song);
}
