#include "song_loader.h"

#include <sys/stat.h>

#include "engine/files.h"
#include "engine/render.h"
#include "performer.h"
#include "player/song_files.h"
#include "tools/patchlang/compiler.h"
#include "tools/score/midi_file.h"
#include "tools/score/score_import.h"
#include "tools/songkit/patch_builder.h"

namespace exemusic::plugin {

namespace {

constexpr float kTempoWithoutScore = 120.0f;

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The tempo of the folder's score, or the default when it has none or it does not read.
float ScoreTempo(const std::string& scorePath) {
  std::string bytes, ignored;
  if (!ReadWholeFile(scorePath, &bytes, &ignored)) return kTempoWithoutScore;
  score::MidiFile midi;
  if (!score::ReadMidiFile(bytes, &midi, &ignored)) return kTempoWithoutScore;
  score::ImportResult imported;
  if (!score::ImportMidi(midi, {}, &imported, &ignored)) return kTempoWithoutScore;
  return imported.tempo;
}

}  // namespace

std::unique_ptr<Engine> LoadPluginSong(const std::string& path, std::string* error) {
  const bool folder = IsDirectory(path);
  const std::string patchPath = folder ? path + "/song.patch" : path;
  patchlang::CompiledPatch patch;
  if (!patchlang::CompilePatchFile(patchPath, &patch, error)) return nullptr;
  const float tempo = folder ? ScoreTempo(path + "/score.mid") : kTempoWithoutScore;
  // The host plays the notes: the engine gets an empty score that only carries the tempo,
  // in blocks of one control period, the plugin's rhythm.
  SongFiles song;
  song.image = std::move(patch.image);
  song.header = patch.header;
  song.sequence = SequenceBuilder(tempo, 0, kPeriod).Build();
  if (!CheckSong(song.View(), patchPath, patchPath, error)) return nullptr;
  EngineOptions options;
  // Speech is synthesised when a Speech node first sounds, which would lock and allocate
  // on the audio thread; the plugin plays its songs without it.
  options.speech = false;
  auto engine = std::make_unique<Engine>(options);
  LoadSong(*engine, song.View());
  StartRender(*engine);
  return engine;
}

}  // namespace exemusic::plugin
