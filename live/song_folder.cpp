#include "song_folder.h"

#include <cmath>
#include <cstdio>
#include <regex>

#include "engine/files.h"
#include "tools/patchlang/compiler.h"
#include "tools/score/midi_file.h"
#include "tools/score/score_import.h"

namespace exemusic::live {

namespace {

// The song's length from its settings (SONG_SCORE_ARGS --length N), if it gives one.
bool SongLength(const std::string& dir, std::optional<std::uint32_t>* length, std::string* error) {
  const std::string path = dir + "/song.cmake";
  std::string text, why;
  if (!ReadWholeFile(path, &text, &why)) return true;  // settings are optional
  std::smatch m;
  static const std::regex kLength(R"(--length\s+([0-9]{1,10}))");
  if (std::regex_search(text, m, kLength)) {
    const unsigned long long v = std::stoull(m[1]);
    if (v > 0x7FFFFFFFull) {
      *error = path + ": the length " + m[1].str() + " is too long";
      return false;
    }
    *length = static_cast<std::uint32_t>(v);
  }
  return true;
}

}  // namespace

bool CompileSongFolder(const std::string& dir, SongFiles* song, std::string* error) {
  patchlang::CompiledPatch patch;
  if (!patchlang::CompilePatchFile(dir + "/song.patch", &patch, error)) return false;

  const std::string scorePath = dir + "/score.mid";
  std::string bytes, why;
  if (!ReadWholeFile(scorePath, &bytes, &why)) {
    *error = scorePath + ": " + why;
    return false;
  }
  score::MidiFile midi;
  if (!score::ReadMidiFile(bytes, &midi, &why)) {
    *error = scorePath + ": " + why;
    return false;
  }
  score::ImportOptions options;
  if (!SongLength(dir, &options.length, error)) return false;
  score::ImportResult imported;
  if (!score::ImportMidi(midi, options, &imported, &why)) {
    *error = scorePath + ": " + why;
    return false;
  }
  SongFiles out;
  out.image = std::move(patch.image);
  out.header = patch.header;
  out.sequence = std::move(imported.sequence);
  if (!CheckSong(out.View(), dir + "/song.patch", scorePath, error)) return false;
  *song = std::move(out);
  return true;
}

SongClock::SongClock(float tempo, std::uint32_t totalSamples)
    : tempo_(tempo > 0 ? tempo : 120.0), samplesPerBeat_(60.0 * kSampleRate / tempo_), total_(totalSamples) {}

std::uint64_t SongClock::BarStart(int bar) const {
  if (bar <= 1) return 0;
  return static_cast<std::uint64_t>(std::floor(double(bar - 1) * kBeatsPerBar * samplesPerBeat_));
}

int SongClock::BarAt(std::uint64_t sample) const {
  int bar = static_cast<int>(double(sample) / (kBeatsPerBar * samplesPerBeat_)) + 1;
  // Rounding in the division: settle on the bar whose start is at or before sample.
  while (bar > 1 && BarStart(bar) > sample) --bar;
  while (BarStart(bar + 1) <= sample) ++bar;
  return bar;
}

std::string SongClock::Position(std::uint64_t sample) const {
  const int bar = BarAt(sample);
  const int beat = static_cast<int>(double(sample - BarStart(bar)) / samplesPerBeat_) + 1;
  char text[32];
  std::snprintf(text, sizeof text, "%d:%d", bar, beat > kBeatsPerBar ? kBeatsPerBar : beat);
  return text;
}

bool ParseLoop(const std::string& text, int* a, int* b) {
  static const std::regex kLoop(R"(([0-9]{1,6}):([0-9]{1,6}))");
  std::smatch m;
  if (!std::regex_match(text, m, kLoop)) return false;
  *a = std::stoi(m[1]);
  *b = std::stoi(m[2]);
  return *a >= 1 && *b > *a;
}

}  // namespace exemusic::live
