/*
 * Loads a song folder, or a lone .patch file, into a compiled patch and an imported event
 * sequence. Settings come from an optional file of "name = value" lines, and the file, line and
 * column of each value are kept so that later errors about a setting point at where it was
 * written. LoadSongFolder then resolves and compiles the patch, and resolves, reads and imports
 * the score with options derived from the settings. Finally it validates patch and sequence
 * together as the engine takes them. Files read are collected in out.files, and *song is written
 * only on success.
 */
#include "song_folder.h"

#include <cmath>
#include <filesystem>
#include <map>
#include <system_error>

#include "platform/files.h"
#include "synth/validate.h"
#include "tools/score/midi_file.h"
#include "tools/score/score_import.h"
#include "tools/songfolder/song_paths.h"

namespace exemusic {

namespace {

namespace fs = std::filesystem;

// Samples per second as a double, for rounding seconds to samples in ImportOptionsOf.
constexpr double kSampleRate = 44100.0;

// Where each setting was written, "file:line:col", for messages about its value.
using SettingPlaces = std::map<std::string, std::string>;

// Trims spaces, tabs and carriage returns from both ends. *start gets the index of the first kept
// character, or the size when nothing is kept, which the parser turns into column numbers.
std::string Trim(const std::string& s, std::size_t* start = nullptr) {
  const std::size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) {
    if (start) *start = s.size();
    return "";
  }
  const std::size_t b = s.find_last_not_of(" \t\r");
  if (start) *start = a;
  return s.substr(a, b - a + 1);
}

// Accepts only digits with at most one inner dot: "12" and "0.5" pass, while ".5", "5.", "1e3",
// "-1" and "1.2.3" fail.
bool ParseNumber(const std::string& text, double* value) {
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos || text.front() == '.' ||
      text.back() == '.' || text.find('.') != text.rfind('.'))
    return false;
  *value = std::strtod(text.c_str(), nullptr);
  // A long run of digits can overflow to infinity, which is refused.
  return std::isfinite(*value);
}

bool ParseLength(const std::string& value, SongSettings* s, std::string* why) {
  // Singular and plural names map to the same unit; the unit must match one of them exactly.
  static const std::pair<const char*, SongSettings::LengthUnit> kUnits[] = {
      {"samples", SongSettings::LengthUnit::kSamples}, {"seconds", SongSettings::LengthUnit::kSeconds},
      {"beats", SongSettings::LengthUnit::kBeats},     {"bars", SongSettings::LengthUnit::kBars},
      {"sample", SongSettings::LengthUnit::kSamples},  {"second", SongSettings::LengthUnit::kSeconds},
      {"beat", SongSettings::LengthUnit::kBeats},      {"bar", SongSettings::LengthUnit::kBars}};
  const std::size_t space = value.find_first_of(" \t");
  const std::string number = value.substr(0, space);
  // Without whitespace there is no unit, so "32" alone reaches the unit error below.
  const std::string unit = space == std::string::npos ? "" : Trim(value.substr(space));
  double n = 0;
  if (!ParseNumber(number, &n)) {
    *why = "the length '" + value + "' does not start with a number (write, for example, 'length = 32 bars')";
    return false;
  }
  for (const auto& [name, u] : kUnits)
    if (unit == name) {
      // Samples must be whole and fit 32 bits because ImportOptionsOf casts them straight into
      // ImportOptions::length.
      if (u == SongSettings::LengthUnit::kSamples && (n != std::floor(n) || n > 0xFFFFFFFFu)) {
        *why = "a length in samples is a whole number up to 4294967295";
        return false;
      }
      s->lengthUnit = u;
      s->length = n;
      return true;
    }
  *why = "the length needs a unit: samples, seconds, beats or bars (found '" + unit + "')";
  return false;
}

// Fills *out only when every line is accepted; messages carry 1-based columns counted from the
// start of the raw line.
bool ParseSettings(const std::string& text, const std::string& fileName, SongSettings* out, SettingPlaces* places,
                   std::string* error) {
  SongSettings s;
  std::map<std::string, int> seen;  // name -> line
  std::size_t lineStart = 0;
  // The <= reads a last line with no newline. Text ending in '\n' yields one empty last line,
  // which is skipped as blank.
  for (int line = 1; lineStart <= text.size(); ++line) {
    std::size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = text.size();
    std::string raw = text.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;
    // Everything from '#' on is a comment, and nothing escapes it, so no value can contain '#'.
    raw = raw.substr(0, raw.find('#'));
    std::size_t nameCol = 0;
    if (Trim(raw, &nameCol).empty()) continue;
    auto fail = [&](std::size_t col, const std::string& message) {
      *error = fileName + ":" + std::to_string(line) + ":" + std::to_string(col + 1) + ": " + message;
      return false;
    };
    const std::size_t eq = raw.find('=');
    if (eq == std::string::npos) return fail(nameCol, "expected 'name = value'");
    const std::string name = Trim(raw.substr(0, eq));
    std::size_t valueCol = 0;
    const std::string value = Trim(raw.substr(eq + 1), &valueCol);
    // valueCol counted from the text after '='; adding eq + 1 makes it a column of the raw line.
    valueCol += eq + 1;
    if (name.empty()) return fail(nameCol, "expected a setting's name before '='");
    if (value.empty()) return fail(eq, "'" + name + "' has no value");
    if (seen.count(name))
      return fail(nameCol, "'" + name + "' is set twice (first on line " + std::to_string(seen[name]) + ")");
    seen[name] = line;
    (*places)[name] = fileName + ":" + std::to_string(line) + ":" + std::to_string(valueCol + 1);
    std::string why;
    if (name == "patch") {
      s.patch = value;
    } else if (name == "score") {
      s.score = value;
    } else if (name == "length") {
      if (!ParseLength(value, &s, &why)) return fail(valueCol, why);
    } else if (name == "blockSize") {
      double n = 0;
      // A whole number from 1 to kMaxBlockSize; "128.0" passes as 128.
      if (!ParseNumber(value, &n) || n != std::floor(n) || n < 1 || n > kMaxBlockSize)
        return fail(valueCol, "the block size is a whole number of samples from 1 to " + std::to_string(kMaxBlockSize));
      s.blockSize = static_cast<std::uint32_t>(n);
    } else if (name == "sections") {
      if (!ParseSectionMarks(value, &s.sections, &why)) return fail(valueCol, why);
    } else {
      return fail(nameCol,
                  "unknown setting '" + name + "' (the settings are patch, score, length, blockSize and sections)");
    }
  }
  *out = s;
  return true;
}

// Turns the settings' length and unit into the fields ImportMidi reads. With kScoreEnd all three
// stay empty, and the importer uses the score's end plus its tail.
score::ImportOptions ImportOptionsOf(const SongSettings& s) {
  score::ImportOptions o;
  o.blockSize = s.blockSize;
  switch (s.lengthUnit) {
    case SongSettings::LengthUnit::kScoreEnd: break;
    case SongSettings::LengthUnit::kSamples: o.length = static_cast<std::uint32_t>(s.length); break;
    case SongSettings::LengthUnit::kSeconds: {
      // Rounded to samples and clamped to 32 bits: 1.5 s gives 66150.
      const double samples = std::round(s.length * kSampleRate);
      o.length = samples > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(samples);
      break;
    }
    case SongSettings::LengthUnit::kBeats: o.lengthBeats = s.length; break;
    case SongSettings::LengthUnit::kBars: o.lengthBars = s.length; break;
  }
  return o;
}

// Resolves a name the settings give; a refusal is placed where the setting was written.
bool ResolveSetting(const SongPaths& paths, const std::string& name, const std::string& settingsFile,
                    const SettingPlaces& places, const char* setting, SongFileUse use, std::string* real,
                    std::string* shown, std::string* error) {
  std::string why;
  // A refusal is prefixed with the setting's recorded place, or with the settings file when the
  // setting was never written.
  if (paths.Resolve(name, settingsFile, use, real, shown, &why)) return true;
  auto place = places.find(setting);
  *error = (place != places.end() ? place->second : settingsFile) + ": " + why;
  return false;
}

}  // namespace

// Parses comma-separated "SECONDS:NAME" items, each starting strictly after the one before, and
// stores the marks only if all of them pass: "0:intro, 12.5:verse".
bool ParseSectionMarks(const std::string& text, std::vector<SectionMark>* marks, std::string* why) {
  if (Trim(text).empty()) {
    *why = "no section marks given";
    return false;
  }
  std::vector<SectionMark> out;
  std::size_t itemStart = 0;
  // The <= parses the text after the last comma too, so a trailing comma leaves an empty item,
  // which is refused.
  while (itemStart <= text.size()) {
    std::size_t comma = text.find(',', itemStart);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = Trim(text.substr(itemStart, comma - itemStart));
    itemStart = comma + 1;
    const std::size_t colon = item.find(':');
    double start = 0.0;
    const std::string name = colon == std::string::npos ? "" : Trim(item.substr(colon + 1));
    if (colon == std::string::npos || !ParseNumber(Trim(item.substr(0, colon)), &start) || name.empty()) {
      *why = "the section mark '" + item + "' is not SECONDS:NAME";
      return false;
    }
    if (!out.empty() && start <= out.back().start) {
      *why = "the section mark '" + item + "' does not start after the section before it";
      return false;
    }
    out.push_back({start, name});
  }
  *marks = std::move(out);
  return true;
}

bool ParseSongSettings(const std::string& text, const std::string& fileName, SongSettings* settings,
                       std::string* error) {
  SettingPlaces places;
  // The setting places are kept only for this call and then dropped.
  return ParseSettings(text, fileName, settings, &places, error);
}

SongData LoadedSong::View() const { return SongView(patch.image, sequence, patch.header); }

bool LoadSongFolder(const std::string& path, const SongLoadOptions& options, LoadedSong* song, std::string* error) {
  std::error_code ec;
  // A .patch file given directly is loaded with its folder as the song folder.
  const bool patchAlone = fs::is_regular_file(path, ec) && fs::path(path).extension() == ".patch";
  if (!patchAlone && !fs::is_directory(path, ec)) {
    *error = path + ": " + (fs::exists(path, ec) ? "neither a song folder nor a .patch file" : "no such folder");
    return false;
  }
  LoadedSong out;
  out.folder = patchAlone ? fs::path(path).parent_path().string() : path;
  // A bare file name has an empty parent; "." keeps paths relative to the working folder.
  if (out.folder.empty()) out.folder = ".";
  SongPaths paths;
  if (!paths.Open(out.folder, options.libraryFolder, error)) return false;

  // Names in the settings are resolved as if written in the settings file, present or not.
  const std::string settingsFile = (fs::path(out.folder) / kSongSettingsFile).string();
  SettingPlaces places;
  std::string real, shown;
  // symlink_status counts a dangling link as present, so it goes to the resolver instead of being
  // taken as no settings file.
  if (fs::symlink_status(settingsFile, ec).type() != fs::file_type::not_found) {
    // The empty setting name finds no place yet, so a refusal is placed at the settings file path.
    if (!ResolveSetting(paths, kSongSettingsFile, settingsFile, places, "", SongFileUse::kSettings, &real, &shown,
                        error))
      return false;
    std::string text, why;
    if (!ReadWholeFile(shown, &text, &why)) {
      *error = shown + ": cannot read the settings (" + why + ")";
      return false;
    }
    if (!ParseSettings(text, shown, &out.settings, &places, error)) return false;
    out.files.push_back(real);
  }

  std::string patchFile = path;
  if (!patchAlone) {
    // In a folder the patch comes from the "patch" setting, or from its default when the setting
    // is absent.
    if (!ResolveSetting(paths, out.settings.patch, settingsFile, places, "patch", SongFileUse::kPatch, &real,
                        &patchFile, error))
      return false;
  }
  if (!patchlang::CompilePatchFile(patchFile, paths, &out.patch, error)) return false;
  out.files.insert(out.files.end(), out.patch.files.begin(), out.patch.files.end());

  std::string scoreFile;
  if (!ResolveSetting(paths, out.settings.score, settingsFile, places, "score", SongFileUse::kScore, &real,
                      &scoreFile, error))
    return false;
  score::MidiFile midi;
  // A lone .patch file with no score setting and no score file imports an empty MidiFile: a silent
  // sequence with a warning.
  const bool silent = patchAlone && !places.count("score") && !fs::exists(scoreFile, ec);
  if (!silent) {
    std::string bytes, why;
    if (!ReadWholeFile(scoreFile, &bytes, &why)) {
      *error = scoreFile + ": cannot read the score (" + why + ")";
      return false;
    }
    if (!score::ReadMidiFile(bytes, &midi, &why)) {
      *error = scoreFile + ": " + why;
      return false;
    }
    out.files.push_back(real);
  }
  score::ImportResult imported;
  std::string why;
  if (!score::ImportMidi(midi, ImportOptionsOf(out.settings), &imported, &why)) {
    *error = (silent ? patchFile : scoreFile) + ": " + why;
    return false;
  }
  // Each warning is prefixed with the score path, in the silent case too.
  for (const std::string& w : imported.warnings) out.warnings.push_back(scoreFile + ": warning: " + w);
  out.sequence = std::move(imported.sequence);

  // Compiling and importing check each part; this checks them again as the engine will
  // take them, so that nothing loads without the checks every song from outside passes.
  if (!ValidateSong(out.View(), patchFile, scoreFile, error)) return false;
  *song = std::move(out);
  return true;
}

}  // namespace exemusic
