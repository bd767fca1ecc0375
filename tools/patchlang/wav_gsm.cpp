#include "wav_gsm.h"

#include <gsm.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"

namespace exemusic::patchlang {

namespace {

constexpr int kBlockSamples = 320;
constexpr int kBlockBytes = 65;

std::uint32_t U32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24); }
std::uint16_t U16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// One libgsm handle per stream: in the 65-byte packing the encoder alternates between
// the two halves of a block.
struct Gsm {
  gsm handle;
  Gsm() : handle(gsm_create()) {
    int one = 1;
    gsm_option(handle, GSM_OPT_WAV49, &one);
  }
  ~Gsm() { gsm_destroy(handle); }
  Gsm(const Gsm&) = delete;
  Gsm& operator=(const Gsm&) = delete;
};

}  // namespace

bool ReadWavFile(const std::string& path, std::vector<std::int16_t>* samples, std::uint32_t* sampleRate,
                 std::string* error) {
  std::string bytes, why;
  if (!ReadWholeFile(path, &bytes, &why)) {
    *error = "cannot read the WAV file '" + path + "' (" + why + ")";
    return false;
  }
  std::vector<unsigned char> b(bytes.begin(), bytes.end());
  auto fail = [&](const std::string& why) {
    *error = path + ": " + why;
    return false;
  };
  if (b.size() < 12 || std::memcmp(&b[0], "RIFF", 4) != 0 || std::memcmp(&b[8], "WAVE", 4) != 0)
    return fail("not a RIFF WAVE file");
  bool haveFormat = false;
  std::size_t pos = 12;
  while (pos + 8 <= b.size()) {
    std::uint32_t size = U32(&b[pos + 4]);
    std::size_t body = pos + 8;
    if (size > b.size() - body) return fail("the '" + std::string(reinterpret_cast<char*>(&b[pos]), 4) +
                                            "' chunk at byte " + std::to_string(pos) + " runs past the end of the file");
    if (std::memcmp(&b[pos], "fmt ", 4) == 0) {
      if (size < 16) return fail("the format chunk is too short");
      std::uint16_t format = U16(&b[body]);
      if (format == 0xFFFE && size >= 26) format = U16(&b[body + 24]);  // extensible: the sub-format
      std::uint16_t channels = U16(&b[body + 2]);
      *sampleRate = U32(&b[body + 4]);
      std::uint16_t bits = U16(&b[body + 14]);
      if (format != 1) return fail("the samples are not PCM (format " + std::to_string(format) + ")");
      if (channels != 1) return fail(std::to_string(channels) + " channels; recordings must be mono");
      if (bits != 16) return fail(std::to_string(bits) + "-bit samples; recordings must be 16-bit");
      if (*sampleRate != 11025 && *sampleRate != 22050 && *sampleRate != 44100)
        return fail(std::to_string(*sampleRate) + " Hz; recordings must be at 11025, 22050 or 44100 Hz");
      haveFormat = true;
    } else if (std::memcmp(&b[pos], "data", 4) == 0) {
      if (!haveFormat) return fail("the data chunk comes before the format chunk");
      samples->resize(size / 2);
      for (std::size_t i = 0; i < samples->size(); ++i)
        (*samples)[i] = static_cast<std::int16_t>(U16(&b[body + 2 * i]));
      return true;
    }
    pos = body + size + (size & 1);
  }
  return fail(haveFormat ? "no data chunk" : "no format chunk");
}

std::string EncodeGsm(const std::vector<std::int16_t>& samples) {
  Gsm g;
  std::size_t blocks = (samples.size() + kBlockSamples - 1) / kBlockSamples;
  std::string out(blocks * kBlockBytes, '\0');
  for (std::size_t k = 0; k < blocks; ++k) {
    gsm_signal s[kBlockSamples] = {};
    for (int i = 0; i < kBlockSamples && k * kBlockSamples + i < samples.size(); ++i)
      s[i] = samples[k * kBlockSamples + i];
    auto* block = reinterpret_cast<gsm_byte*>(&out[k * kBlockBytes]);
    gsm_encode(g.handle, s, block);
    gsm_encode(g.handle, s + 160, block + 32);
  }
  return out;
}

std::vector<std::int16_t> DecodeGsm(const std::string& bytes) {
  Gsm g;
  std::vector<std::int16_t> out;
  for (std::size_t k = 0; k + kBlockBytes <= bytes.size(); k += kBlockBytes) {
    gsm_signal s[kBlockSamples];
    std::string block = bytes.substr(k, kBlockBytes);
    auto* data = reinterpret_cast<gsm_byte*>(block.data());
    gsm_decode(g.handle, data, s);
    gsm_decode(g.handle, data + 33, s + 160);
    out.insert(out.end(), s, s + kBlockSamples);
  }
  return out;
}

bool EncodeWavFile(const std::string& path, GsmRecording* out, std::string* error) {
  std::vector<std::int16_t> samples;
  if (!ReadWavFile(path, &samples, &out->sampleRate, error)) return false;
  if (samples.empty()) {
    *error = path + ": the recording holds no samples";
    return false;
  }
  out->byteRate = out->sampleRate * kBlockBytes / kBlockSamples;
  out->bytes = EncodeGsm(samples);
  return true;
}

}  // namespace exemusic::patchlang
