/*
 * Loads a song folder into the song, score path and file list that the player uses, and converts
 * sample positions to bars and beats at one fixed tempo, four beats to a bar. SongClock keeps only
 * the tempo, the samples per beat and the song length; BarAt and Position both build on BarStart.
 */
#include "song_folder.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <regex>

#include "tools/songfolder/song_folder.h"

namespace exemusic::live {

bool CompileSongFolder(const std::string& dir, FolderSong* out, std::string* error) {
  LoadedSong loaded;
  // On a load failure *out is never touched and the function returns false.
  if (!LoadSongFolder(dir, SongLoadOptions{}, &loaded, error)) return false;
  FolderSong song;
  song.song.image = std::move(loaded.patch.image);
  song.song.header = loaded.patch.header;
  song.song.sequence = std::move(loaded.sequence);
  song.scorePath = (std::filesystem::path(loaded.folder) / loaded.settings.score).string();
  song.files = std::move(loaded.files);
  *out = std::move(song);
  return true;
}

SongClock::SongClock(float tempo, std::uint32_t totalSamples)
    : tempo_(tempo > 0 ? tempo : 120.0), samplesPerBeat_(60.0 * kSampleRate / tempo_), total_(totalSamples) {}

std::uint64_t SongClock::BarStart(int bar) const {
  if (bar <= 1) return 0;
  // At 120 bpm a bar is 88200 samples, so bar 3 starts at 2 * 88200 = 176400.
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
  // At 120 bpm, sample 100000 is in bar 2 and 11800 samples in, which is beat 1, so the text is
  // "2:1". The clamp keeps a rounding overshoot from showing a fifth beat.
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
  // Six digits at most means stoi cannot overflow. "3:3" and "0:4" match the pattern but are
  // refused.
  return *a >= 1 && *b > *a;
}

}  // namespace exemusic::live
