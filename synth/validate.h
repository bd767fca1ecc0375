// Checks a song from outside before the engine touches it: every structural rule of the
// patch image and the event sequence, so that loading and rendering a song that passes
// can neither crash nor read outside its data. The embedded song passes it at build time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "../engine/song.h"

namespace exemusic {

struct ValidationError {
  std::string where;    // "word 57", "byte 120", "header"
  std::string message;  // the rule broken, naming the node where there is one
  std::string Text() const { return where.empty() ? message : where + ": " + message; }
};

// Limits that keep a hostile sequence from asking for absurd amounts of memory.
inline constexpr std::uint32_t kMaxBlockSize = 65536;
inline constexpr std::uint64_t kMaxRenderedFrames = std::uint64_t{1} << 28;  // about 101 minutes
// The most memory a song from outside may ask for: the work buffers of its nodes and
// voices (at full polyphony) and its decoded samples.
inline constexpr std::uint64_t kMaxSongMemory = std::uint64_t{1} << 30;

bool ValidateImage(const std::uint16_t* image, std::size_t words, const PatchHeader& header,
                   ValidationError* error);
// The memory the checks above count for a song (see kMaxSongMemory), also when it is
// over the limit; 0 for an image that breaks another rule.
std::uint64_t SongMemory(const std::uint16_t* image, std::size_t words, const PatchHeader& header);
bool ValidateSequence(const std::uint8_t* sequence, std::size_t bytes, ValidationError* error);
// Both, for a whole song; `imageName` and `sequenceName` start the message of each.
bool ValidateSong(const SongData& song, const std::string& imageName, const std::string& sequenceName,
                  std::string* error);

// Parses "CS,SCS,CE".
bool ParsePatchHeader(const std::string& text, PatchHeader* header, std::string* error);

}  // namespace exemusic
