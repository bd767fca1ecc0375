/*
 * Reads a RIFF WAVE file into 16-bit samples and converts samples to and from GSM blocks.
 * ReadWavFile walks the file's chunks, checks the format chunk and then copies the first data
 * chunk that follows it. EncodeWavFile chains ReadWavFile and EncodeGsm and works out the average
 * byte rate. EncodeGsm and DecodeGsm each use one GsmStream for a whole call and feed it the
 * blocks in order.
 */
#include "wav_gsm.h"

#include <cstring>
#include <string>
#include <vector>

#include "engine/format.h"
#include "platform/files.h"
#include "platform/gsm_decoder.h"

namespace exemusic::patchlang {

namespace {

constexpr std::size_t kBlockSamples = kGsmBlockSamples;
constexpr std::size_t kBlockBytes = kGsmBlockBytes;

}  // namespace

bool ReadWavFile(const std::string& path, std::vector<std::int16_t>* samples, std::uint32_t* sampleRate,
                 std::string* error) {
  std::string bytes, why;
  if (!ReadWholeFile(path, &bytes, &why)) {
    *error = "cannot read the WAV file '" + path + "' (" + why + ")";
    return false;
  }
  // The bytes as unsigned char, so the chunk ids and little-endian fields are read as unsigned
  // bytes.
  std::vector<unsigned char> b(bytes.begin(), bytes.end());
  auto fail = [&](const std::string& why) {
    *error = path + ": " + why;
    return false;
  };
  if (b.size() < 12 || std::memcmp(&b[0], "RIFF", 4) != 0 || std::memcmp(&b[8], "WAVE", 4) != 0)
    return fail("not a RIFF WAVE file");
  bool haveFormat = false;
  std::size_t pos = 12;
  // Each chunk is an 8-byte header (a 4-character id and a little-endian 32-bit size) followed by
  // its body; the loop stops when fewer than 8 bytes are left.
  while (pos + 8 <= b.size()) {
    std::uint32_t size = ReadLE32(&b[pos + 4]);
    std::size_t body = pos + 8;
    // Comparing the size with the bytes left after the header, rather than adding it to body,
    // keeps a huge size from wrapping around.
    if (size > b.size() - body) return fail("the '" + std::string(reinterpret_cast<char*>(&b[pos]), 4) +
                                            "' chunk at byte " + std::to_string(pos) + " runs past the end of the file");
    if (std::memcmp(&b[pos], "fmt ", 4) == 0) {
      if (size < 16) return fail("the format chunk is too short");
      std::uint16_t format = ReadLE16(&b[body]);
      // An extensible format chunk keeps its real format code in the first two bytes of the
      // sub-format at body offset 24; a shorter one keeps 0xFFFE and fails the PCM test below.
      if (format == 0xFFFE && size >= 26) format = ReadLE16(&b[body + 24]);  // extensible: the sub-format
      std::uint16_t channels = ReadLE16(&b[body + 2]);
      *sampleRate = ReadLE32(&b[body + 4]);
      std::uint16_t bits = ReadLE16(&b[body + 14]);
      if (format != 1) return fail("the samples are not PCM (format " + std::to_string(format) + ")");
      if (channels != 1) return fail(std::to_string(channels) + " channels; recordings must be mono");
      if (bits != 16) return fail(std::to_string(bits) + "-bit samples; recordings must be 16-bit");
      if (*sampleRate != 11025 && *sampleRate != 22050 && *sampleRate != 44100)
        return fail(std::to_string(*sampleRate) + " Hz; recordings must be at 11025, 22050 or 44100 Hz");
      haveFormat = true;
    } else if (std::memcmp(&b[pos], "data", 4) == 0) {
      // A data chunk that comes before any format chunk is rejected, because its samples could not
      // be checked.
      if (!haveFormat) return fail("the data chunk comes before the format chunk");
      // An odd trailing byte is dropped: a 1001-byte data chunk gives 500 samples.
      samples->resize(size / 2);
      for (std::size_t i = 0; i < samples->size(); ++i)
        (*samples)[i] = static_cast<std::int16_t>(ReadLE16(&b[body + 2 * i]));
      return true;
    }
    // RIFF pads an odd-sized body with one byte, so a 9-byte chunk at 12 moves pos to 12 + 8 + 9 +
    // 1 = 30.
    pos = body + size + (size & 1);
  }
  return fail(haveFormat ? "no data chunk" : "no format chunk");
}

std::string EncodeGsm(const std::vector<std::int16_t>& samples) {
  GsmStream g;
  // Ceiling division: 321 samples at 320 per block need 2 blocks, and no samples give an empty
  // string.
  std::size_t blocks = (samples.size() + kBlockSamples - 1) / kBlockSamples;
  std::string out(blocks * kBlockBytes, '\0');
  for (std::size_t k = 0; k < blocks; ++k) {
    // Zero-initialised, so the samples after the end of the input pad the last block with silence.
    std::int16_t s[kBlockSamples] = {};
    for (std::size_t i = 0; i < kBlockSamples && k * kBlockSamples + i < samples.size(); ++i)
      s[i] = samples[k * kBlockSamples + i];
    g.EncodeBlock(s, reinterpret_cast<std::uint8_t*>(&out[k * kBlockBytes]));
  }
  return out;
}

std::vector<std::int16_t> DecodeGsm(const std::string& bytes) {
  GsmStream g;
  std::vector<std::int16_t> out;
  // Trailing bytes that do not fill a whole block are ignored, so the output length is always a
  // multiple of kBlockSamples.
  for (std::size_t k = 0; k + kBlockBytes <= bytes.size(); k += kBlockBytes) {
    std::int16_t s[kBlockSamples];
    g.DecodeBlock(reinterpret_cast<const std::uint8_t*>(bytes.data() + k), s);
    out.insert(out.end(), s, s + kBlockSamples);
  }
  return out;
}

bool EncodeWavFile(const std::string& path, GsmRecording* out, std::string* error) {
  std::vector<std::int16_t> samples;
  if (!ReadWavFile(path, &samples, &out->sampleRate, error)) return false;
  // A WAV whose data chunk is empty is refused here rather than encoded to zero blocks.
  if (samples.empty()) {
    *error = path + ": the recording holds no samples";
    return false;
  }
  // Integer division rounds down: 22050 * 65 / 320 = 4478.9, which is stored as 4478.
  out->byteRate = out->sampleRate * kBlockBytes / kBlockSamples;
  out->bytes = EncodeGsm(samples);
  return true;
}

}  // namespace exemusic::patchlang
