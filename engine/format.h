// The binary formats of a song as the engine reads them: the recordings of the sample
// list (GSM 06.10 in the packing of WAV files: 65-byte blocks of two frames, 320 samples
// each, mono) and the decoder the loader is given for them.
#pragma once

#include <cstdint>

namespace exemusic {

class Engine;

inline constexpr std::uint32_t kGsmBlockBytes = 65;
inline constexpr std::uint32_t kGsmBlockSamples = 320;
inline constexpr std::int32_t kDecodeOk = 0;
inline constexpr std::int32_t kDecodeFailed = static_cast<std::int32_t>(0x80004005u);

// The source format, as a wave-format record with its samples-per-block field.
struct GsmSourceFormat {
  std::uint16_t formatTag = 0x0031;
  std::uint16_t channels = 1;
  std::uint32_t samplesPerSec = 0;
  std::uint32_t avgBytesPerSec = 0;
  std::uint16_t blockAlign = kGsmBlockBytes;
  std::uint16_t bitsPerSample = 0;
  std::uint16_t extraBytes = 2;
  std::uint16_t samplesPerBlock = kGsmBlockSamples;
};

struct PcmTargetFormat {
  std::uint16_t formatTag = 0x0001;
  std::uint16_t channels = 1;
  std::uint32_t samplesPerSec = 0;
  std::uint32_t avgBytesPerSec = 0;
  std::uint16_t blockAlign = 2;
  std::uint16_t bitsPerSample = 16;
  std::uint16_t extraBytes = 0;
};

// Decodes `bytes` bytes of GSM data. On success returns kDecodeOk with *pcm a block from
// e.BlockAlloc (the caller hands it back with BlockRelease) of *pcmBytes bytes: 640 for
// every whole block of the input, a trailing partial block counting for nothing. On
// failure returns kDecodeFailed with *pcm null and *pcmBytes 0.
using GsmDecodeFn = std::int32_t (*)(Engine& e, const GsmSourceFormat& source, const PcmTargetFormat& target,
                                     const std::uint8_t* gsm, std::uint32_t bytes, std::int16_t** pcm,
                                     std::uint32_t* pcmBytes);

}  // namespace exemusic
