// A song folder compiled in memory (patch text, score, recordings, lyrics), and the
// song's clock: positions as bars and beats of its tempo.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/song_files.h"

namespace exemusic::live {

// A song folder loaded for playing: the song, where its score is, and every file read.
struct FolderSong {
  SongFiles song;
  std::string scorePath;           // the take follows this score's division and tempo map
  std::vector<std::string> files;  // every file the song is made of
};

// Loads a song folder (its settings, patch, score, recordings and texts) and checks it.
// On failure *error is "file:line:col: message" or "file: message".
bool CompileSongFolder(const std::string& dir, FolderSong* song, std::string* error);

// Bars of four beats at the sequence's tempo; bars and beats count from 1.
class SongClock {
 public:
  SongClock() = default;
  SongClock(float tempo, std::uint32_t totalSamples);
  std::uint64_t BarStart(int bar) const;  // first sample of bar (1 = sample 0)
  int BarAt(std::uint64_t sample) const;  // the bar holding sample
  // "bar:beat" as shown, e.g. "12:3".
  std::string Position(std::uint64_t sample) const;
  std::uint64_t SongEnd() const { return total_; }
  int Bars() const { return BarAt(total_ == 0 ? 0 : total_ - 1); }
  double Tempo() const { return tempo_; }

 private:
  double tempo_ = 120.0;
  double samplesPerBeat_ = 22050.0;
  std::uint64_t total_ = 0;
};

inline constexpr int kBeatsPerBar = 4;
inline constexpr int kSampleRate = 44100;

// Parses "A:B" (bars, B > A >= 1). False on anything else.
bool ParseLoop(const std::string& text, int* a, int* b);

}  // namespace exemusic::live
