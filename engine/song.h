// The three pieces of a song as the engine takes them: patch image, patch header and
// event sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "format.h"

namespace exemusic {

struct PatchHeader {
  std::uint32_t constantsStart = 0;        // first word of the mono constants
  std::uint32_t stereoConstantsStart = 0;  // first word of the stereo constants
  std::uint32_t constantsEnd = 0;          // first word after the constants; pattern table
};

struct SongData {
  const std::uint16_t* image = nullptr;    // little-endian 16-bit words, through the sample list's end word
  std::size_t imageWords = 0;
  const std::uint8_t* sequence = nullptr;  // event sequence bytes, delta-coded, with end marker
  std::size_t sequenceBytes = 0;
  PatchHeader header;
};

// A view of a song whose pieces are held in vectors; valid while they are unchanged.
inline SongData SongView(const std::vector<std::uint16_t>& image, const std::vector<std::uint8_t>& sequence,
                         const PatchHeader& header) {
  return SongData{image.data(), image.size(), sequence.data(), sequence.size(), header};
}

}  // namespace exemusic
