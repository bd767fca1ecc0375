// A song folder, loaded: its patch compiled, its score imported, its recordings and
// speech texts read, all checked as any song from outside is. The one loader of the
// build, exemusic-render, exemusic-patch, the live player and the plugin.
//
//   songs/mine/
//     song.settings   optional: the song's settings (see below)
//     song.patch      the patch; it may include files and name recordings and texts
//     score.mid       the score, a Standard MIDI File
//
// Every file a song names lies inside its folder, or in the instrument library's folder
// for an include that starts with "library/" (see SongPaths). Loading keeps no global
// state and prints nothing: any thread may load, and a failure comes back as a message
// "file:line:col: message" (or "file: message" where a place has no line).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/song.h"
#include "tools/patchlang/compiler.h"

namespace exemusic {

inline constexpr const char* kSongSettingsFile = "song.settings";

// The settings file holds one "name = value" a line; '#' starts a comment:
//   patch = song.patch      the patch file
//   score = score.mid       the score
//   length = 20 beats       samples, seconds, beats or bars; beats and bars follow the
//                           score's tempo map and time signature. Without it: the score's
//                           last event plus 2 seconds.
//   blockSize = 128         samples per block of the event sequence
//   sections = 0:intro, 19.2:verse, 57.6:chorus
//                           where each section starts, in seconds: the marks exemusic-check
//                           --song reports and draws the song by
// A section of the song from `start` seconds on.
struct SectionMark {
  double start = 0.0;
  std::string name;
};

// "0:intro,19.2:verse,..." (spaces allowed around each mark) into marks in rising order;
// false with the reason in *why.
bool ParseSectionMarks(const std::string& text, std::vector<SectionMark>* marks, std::string* why);

struct SongSettings {
  enum class LengthUnit { kScoreEnd, kSamples, kSeconds, kBeats, kBars };
  std::string patch = "song.patch";
  std::string score = "score.mid";
  LengthUnit lengthUnit = LengthUnit::kScoreEnd;
  double length = 0.0;
  std::uint32_t blockSize = 128;
  std::vector<SectionMark> sections;  // empty: none given
};

// Reads settings text; `fileName` names it in messages ("song.settings:3:10: ...").
bool ParseSongSettings(const std::string& text, const std::string& fileName, SongSettings* settings,
                       std::string* error);

struct SongLoadOptions {
  // The instrument library's folder; empty: the folder "library" beside the song's.
  std::string libraryFolder;
};

struct LoadedSong {
  std::string folder;        // the song folder as given (the parent of a .patch given alone)
  SongSettings settings;
  patchlang::CompiledPatch patch;  // image, header, and the names of its nodes
  std::vector<std::uint8_t> sequence;
  std::vector<std::string> files;     // every file read, resolved: for rebuilds and reload watchers
  std::vector<std::string> warnings;  // from the score's import, each "file: warning: ..."
  // Points into this object: keep it alive, unmoved, while an engine holds the view.
  SongData View() const;
};

// Loads the song folder at `path`, or the song of a `.patch` file given alone (its
// folder's settings and score, if it has them; otherwise a silent score of the settings'
// length, or 2 seconds). On failure *song is left alone.
bool LoadSongFolder(const std::string& path, const SongLoadOptions& options, LoadedSong* song, std::string* error);

}  // namespace exemusic
