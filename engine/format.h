// The binary formats of a song, in one place for the engine, the validator, the compiler,
// the decompiler and the builder: little-endian fields, the node head word of the patch
// image, the event sequence's header and track heads, and the recordings of the sample
// list (GSM 06.10 in the packing of WAV files: 65-byte blocks of two frames, 320 samples
// each, mono) with the decoder the loader is given for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace exemusic {

class Engine;

// ---- little-endian fields (the machines this runs on are little-endian) ----
inline std::uint16_t ReadLE16(const void* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline std::uint32_t ReadLE32(const void* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// Two image words as one 32-bit value, the low word first.
constexpr std::uint32_t Words32(std::uint16_t low, std::uint16_t high) {
  return static_cast<std::uint32_t>(low) | (static_cast<std::uint32_t>(high) << 16);
}

// ---- the node head word: type in bits 0..6, bit 7 free, input count in bits 8..14,
//      load-time flag in bit 15 ----
struct NodeHead {
  int type = 0;
  int inputs = 0;
  bool loadTime = false;
  bool bit7 = false;  // carried by images, read by nothing
};
constexpr NodeHead ReadHead(std::uint16_t word) {
  return NodeHead{word & 0x7F, (word >> 8) & 0x7F, (word & 0x8000) != 0, (word & 0x80) != 0};
}
constexpr int HeadType(std::uint16_t word) { return word & 0x7F; }
constexpr int HeadInputs(std::uint16_t word) { return (word >> 8) & 0x7F; }
constexpr bool HeadLoadTime(std::uint16_t word) { return (word & 0x8000) != 0; }
constexpr std::uint16_t MakeHead(int type, int inputs, bool loadTime, bool bit7 = false) {
  return static_cast<std::uint16_t>((loadTime ? 0x8000 : 0) | (inputs << 8) | (bit7 ? 0x80 : 0) | type);
}

// ---- the event sequence ----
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
inline SequenceHeader ReadSequenceHeader(const std::uint8_t* s) {
  SequenceHeader h;
  std::memcpy(&h.tempo, s, 4);
  h.totalSamples = ReadLE32(s + 4);
  h.blockSize = ReadLE32(s + 8);
  h.byteCount = ReadLE32(s + 12);
  return h;
}

// Blocks rendered for a song: totalSamples / blockSize rounded up (0 when totalSamples
// is 0 or negative as a signed number).
std::uint64_t RenderedBlocks(const SequenceHeader& h);
inline std::uint64_t RenderedFrames(const SequenceHeader& h) { return RenderedBlocks(h) * h.blockSize; }

// A track's head word: its event count, controller, kind (0 note-offs, 1 note-ons,
// 3 a controller) and channel. Kind 1 stores five byte planes per event, the others four.
struct TrackHead {
  std::uint32_t count;
  int controller;
  std::uint32_t kind;
  int channel;
  std::uint32_t PlaneBytes() const { return (kind == 1 ? 5u : 4u) * count; }
};
constexpr TrackHead ReadTrackHead(std::uint32_t word) {
  return TrackHead{word & 0xFFFFu, static_cast<int>((word >> 16) & 0xFFu), (word >> 24) & 0xFu,
                   static_cast<int>(word >> 28)};
}

// The tick of event i of a track of `count` events whose byte planes start at `planes`:
// the low, middle and high bytes of the ticks come first, one plane each.
inline std::uint32_t PlaneTick(const std::uint8_t* planes, std::uint32_t count, std::uint32_t i) {
  return planes[i] | (planes[count + i] << 8) | (planes[2 * count + i] << 16);
}

// ---- recordings of the sample list ----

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
