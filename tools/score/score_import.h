// Standard MIDI File to event sequence: note-ons, note-offs and controllers per channel,
// times quantised to whole blocks, in the engine's track order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "midi_file.h"

namespace exemusic::score {

struct ImportOptions {
  std::optional<std::uint32_t> length;  // song length in samples; default: the file's end plus a tail
  std::uint32_t blockSize = 128;
  // Or the length in the score's own time, in quarter-note beats or in bars, following its
  // tempo map (and, for bars, its time signatures; 4/4 until the first).
  std::optional<double> lengthBeats, lengthBars;
};

// Samples added after the end of the file when no length is given: release tails.
inline constexpr std::uint32_t kDefaultTail = 88200;
// A voice manager queues at most this many note-ons (and note-offs) per control period.
inline constexpr int kQueueCapacity = 32;

struct ImportResult {
  std::vector<std::uint8_t> sequence;
  float tempo = 0.0f;
  std::vector<std::string> warnings;
};

bool ImportMidi(const MidiFile& file, const ImportOptions& options, ImportResult* result, std::string* error);

// A readable listing of a sequence: header, tracks and every event, with its time in
// samples, beats and seconds. False (with *error) for a sequence that is not valid.
bool DumpSequence(const std::vector<std::uint8_t>& sequence, std::string* text, std::string* error);

}  // namespace exemusic::score
