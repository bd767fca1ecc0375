// The three pieces of a song as the engine takes them: patch image, patch header and
// event sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

struct SequenceHeader {
  float tempo = 0.0f;             // beats per minute
  std::uint32_t totalSamples = 0;
  std::uint32_t blockSize = 0;    // samples per block and per sequence tick
  std::uint32_t byteCount = 0;    // track bytes after the 16-byte header
};

inline constexpr std::size_t kSequenceHeaderBytes = 16;
inline constexpr std::uint32_t kEndOfTracks = 0xFFFFFFFFu;
inline constexpr std::uint16_t kEndOfSamples = 0xDEAD;
inline constexpr std::uint32_t kChannelListStart = 51;
inline constexpr int kChannels = 16;
inline constexpr int kPatternWords = 33;

// Reads the header fields; the caller has checked that 16 bytes are there.
SequenceHeader ReadSequenceHeader(const std::uint8_t* sequence);

// Blocks rendered for a song: totalSamples / blockSize rounded up (0 when totalSamples
// is 0 or negative as a signed number).
std::uint64_t RenderedBlocks(const SequenceHeader& h);
inline std::uint64_t RenderedFrames(const SequenceHeader& h) { return RenderedBlocks(h) * h.blockSize; }

}  // namespace exemusic
