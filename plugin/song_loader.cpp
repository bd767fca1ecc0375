#include "song_loader.h"

#include "engine/render.h"
#include "performer.h"
#include "platform/platform.h"
#include "platform/song_files.h"
#include "synth/load_song.h"
#include "tools/songfolder/song_folder.h"
#include "tools/songkit/patch_builder.h"

namespace exemusic::plugin {

std::unique_ptr<Engine> LoadPluginSong(const std::string& path, std::string* error, std::string* bankProblem) {
  LoadedSong loaded;
  if (!LoadSongFolder(path, {}, &loaded, error)) return nullptr;
  // The host plays the notes: the engine gets an empty score that only carries the song's
  // tempo, in blocks of one control period, the plugin's rhythm.
  SongFiles song;
  song.image = std::move(loaded.patch.image);
  song.header = loaded.patch.header;
  song.sequence = SequenceBuilder(ReadSequenceHeader(loaded.sequence.data()).tempo, 0, kPeriod).Build();
  if (!CheckSong(song.View(), path, path, error)) return nullptr;
  // Loading (here, on the host's worker) also speaks the song's texts: rendering then
  // neither locks nor allocates for speech.
  auto engine = std::make_unique<Engine>(PlatformOptions(true, "", bankProblem));
  LoadSong(*engine, song.View());
  engine->TouchMemory();  // the host's audio thread must not wait on the kernel for fresh pages
  StartRender(*engine);
  return engine;
}

}  // namespace exemusic::plugin
