// Recorded material from outside: the GSM codec over any bytes in any declared format,
// and the sample list of a patch made of arbitrary records (slot, rate, byte rate, byte
// count, GSM bytes; the end word 0xDEAD is added), loaded when the validator accepts it.
#include <cstring>

#include "engine/engine.h"
#include "fuzz_target.h"
#include "fuzz_util.h"
#include "platform/gsm_decoder.h"
#include "synth/load_song.h"
#include "synth/validate.h"
#include "tools/songkit/patch_builder.h"
#include "platform/platform.h"

using namespace exemusic;

namespace {

// The codec with the format fields taken from the input's first bytes: a supported
// format decodes every whole block, any other fails cleanly.
void DecodeAnyFormat(const std::uint8_t* data, std::size_t size) {
  fuzz::ByteReader in(data, size);
  const std::uint32_t rate = in.U32();
  const std::uint32_t variant = in.U32();
  GsmSourceFormat source;
  PcmTargetFormat target;
  source.samplesPerSec = rate;
  target.samplesPerSec = variant & 1u ? rate + 1 : rate;
  if (variant & 2u) source.channels = 2;
  if (variant & 4u) source.blockAlign = static_cast<std::uint16_t>(variant >> 16);
  if (variant & 8u) target.bitsPerSample = 8;
  // Setting the block size to the codec's own 65 bytes keeps the format supported.
  const bool supported = rate != 0 && (variant & 11u) == 0 && (!(variant & 4u) || (variant >> 16) == kGsmBlockBytes);

  Engine e(PlatformOptions(false, "none"));
  std::int16_t* pcm = reinterpret_cast<std::int16_t*>(&e);  // must be overwritten
  std::uint32_t pcmBytes = 1;
  const std::int32_t result = DecodeGsm(e, source, target, data, static_cast<std::uint32_t>(size), &pcm, &pcmBytes);
  if (supported) {
    FUZZ_CHECK(result == kDecodeOk && pcm != nullptr);
    FUZZ_CHECK(pcmBytes == size / kGsmBlockBytes * kGsmBlockSamples * 2);
    e.BlockRelease(pcm);
  } else {
    FUZZ_CHECK(result == kDecodeFailed && pcm == nullptr && pcmBytes == 0);
  }
}

}  // namespace

EXEMUSIC_FUZZ_TARGET(samples) {
  DecodeAnyFormat(data, size);

  static const BuiltPatch patch = PatchBuilder().Build();
  std::vector<std::uint16_t> image = patch.image;
  FUZZ_CHECK(image.back() == kEndOfSamples);
  image.pop_back();
  const std::size_t listStart = image.size();
  image.resize(listStart + size / 2);
  if (size >= 2) std::memcpy(&image[listStart], data, size / 2 * 2);
  image.push_back(kEndOfSamples);

  ValidationError error;
  if (!ValidateImage(image.data(), image.size(), patch.header, &error)) {
    FUZZ_CHECK(!error.message.empty());
    return;
  }
  Engine e(PlatformOptions(false, "none"));
  LoadSong(e, fuzz::SongOf(image, patch.header, fuzz::DefaultSequence()));
  // Each stored sample starts with its frame count, within the render limit.
  for (const Stereo* slot : e.samples.slots) {
    if (!slot) continue;
    FUZZ_CHECK(slot[0].l == slot[0].r && slot[0].l >= 0.0 && slot[0].l <= kMaxRenderedFrames);
  }
  e.FlushReleases();
  FUZZ_CHECK(e.QueuedReleases() == 0);
}
