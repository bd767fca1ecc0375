// Recordings for the sample list: 16-bit mono WAV files encoded to GSM 06.10 in the
// 65-byte, 320-sample packing (two frames per block) that the loader decodes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace exemusic::patchlang {

struct GsmRecording {
  std::uint32_t sampleRate = 0;
  std::uint32_t byteRate = 0;  // the GSM average byte rate: rate * 65 / 320, rounded down
  std::string bytes;           // whole 65-byte blocks
};

// Reads a 16-bit mono PCM WAV file at 11025, 22050 or 44100 Hz; on failure *error says
// what the file holds instead.
bool ReadWavFile(const std::string& path, std::vector<std::int16_t>* samples, std::uint32_t* sampleRate,
                 std::string* error);

// Encodes samples, padding the last block with silence.
std::string EncodeGsm(const std::vector<std::int16_t>& samples);
std::vector<std::int16_t> DecodeGsm(const std::string& bytes);

bool EncodeWavFile(const std::string& path, GsmRecording* out, std::string* error);

}  // namespace exemusic::patchlang
