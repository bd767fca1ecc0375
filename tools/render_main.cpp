// exemusic-render: renders a song as fast as the processor allows, without playback.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data/song_data.h"
#include "engine/engine.h"
#include "engine/render.h"
#include "platform/platform.h"
#include "platform/song_files.h"
#include "platform/sound_bank_file.h"
#include "platform/wav_file.h"
#include "player/terminal.h"
#include "synth/load_song.h"
#include "synth/profile.h"
#include "tools/songfolder/song_folder.h"

using namespace exemusic;

namespace {

// Printed for -h or --help, and after the message for an unknown option.
const char* kUsage =
    "usage: exemusic-render SONGDIR [-o FILE] [--library DIR] [--no-speech] [--sound-bank FILE|none]\n"
    "                      [--profile]\n"
    "       exemusic-render [-o FILE] [--raw] [--no-speech] [--sound-bank FILE|none]\n"
    "       exemusic-render --image FILE --sequence FILE --header CS,SCS,CE [-o FILE] [--raw] ...\n"
    "\n"
    "Renders a song folder (or a .patch file with the score beside it), the embedded song\n"
    "when none is given, or the raw song given by --image, --sequence and --header, into a\n"
    "float WAV file (default exemusic.wav), or with --raw into interleaved float32 frames of\n"
    "every rendered block. A song folder holds song.patch, score.mid and optionally\n"
    "song.settings; includes that start with \"library/\" come from --library (default: the\n"
    "folder 'library' beside the song's). A bad song is reported as file:line:col: message,\n"
    "with exit code 2, and nothing is written. --profile times every node while rendering\n"
    "(a slower render, the same output) and prints where the time went: by node type, by\n"
    "channel and by voice manager.\n";

// The state DrawProgress reads and updates through its void* context; lastPercent starts at -1 so
// that the first call always counts as a change.
struct Progress {
  bool tty = false;
  int lastPercent = -1;
  std::chrono::steady_clock::time_point lastDraw;
};

// Progress callback for RenderSong. It draws only on a terminal, only when the percentage has
// changed and at most once every 100 ms; with done 1234 of 10000 it shows 12% with 12 * 40 / 100 =
// 4 of the 40 cells filled.
void DrawProgress(void* context, std::uint64_t done, std::uint64_t total) {
  auto& p = *static_cast<Progress*>(context);
  if (!p.tty || total == 0) return;
  int percent = static_cast<int>(done * 100 / total);
  auto now = std::chrono::steady_clock::now();
  if (percent == p.lastPercent || now - p.lastDraw < std::chrono::milliseconds(100)) return;
  p.lastPercent = percent;
  p.lastDraw = now;
  char bar[41];
  int filled = percent * 40 / 100;
  for (int i = 0; i < 40; ++i) bar[i] = i < filled ? '#' : '.';
  bar[40] = 0;
  // The leading carriage return puts the cursor back at the start of the line, so each draw
  // overwrites the previous one.
  std::fprintf(stderr, "\rrendering [%s] %3d%%", bar, percent);
}

// Prints the message with the program's prefix and returns the exit code, so main can return
// Fail(...) directly.
int Fail(const std::string& message, int code) {
  std::fprintf(stderr, "exemusic-render: %s\n", message.c_str());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::string songFolder, image, sequence, header, output = "exemusic.wav";
  SongLoadOptions loadOptions;
  bool raw = false;
  bool speech = true;
  std::string soundBank;
  bool profiling = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as the option's value and advances i past it, so the value is not
    // parsed as an option; it returns false when the option is the last argument, as in a trailing
    // "-o".
    auto value = [&](std::string* into) {
      if (i + 1 >= argc) return false;
      *into = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "--image") ok = value(&image);
    else if (a == "--sequence") ok = value(&sequence);
    else if (a == "--header") ok = value(&header);
    else if (a == "-o") ok = value(&output);
    else if (a == "--raw") raw = true;
    else if (a == "--profile") profiling = true;
    else if (a == "--no-speech") speech = false;
    else if (a == "--sound-bank") ok = value(&soundBank);
    else if (a == "--library") ok = value(&loadOptions.libraryFolder);
    else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!a.empty() && a[0] != '-' && songFolder.empty()) {
      songFolder = a;
    } else {
      std::fprintf(stderr, "exemusic-render: unknown option '%s'\n%s", a.c_str(), kUsage);
      return 2;
    }
    // Only the options that call value can set ok to false.
    if (!ok) return Fail("option " + a + " needs a value", 2);
  }
  // Any one of the three options selects a raw song, and then all three are required.
  const bool rawSong = !image.empty() || !sequence.empty() || !header.empty();
  if (rawSong && (image.empty() || sequence.empty() || header.empty()))
    return Fail("--image, --sequence and --header go together", 2);
  if (rawSong && !songFolder.empty()) return Fail("give a song folder or --image, --sequence and --header, not both", 2);

  std::string bankError;
  // A named bank that cannot be read stops the run with code 2 before any song is loaded or
  // rendered.
  if (!SoundBankReadable(soundBank, &bankError)) return Fail(bankError, 2);

  InstallSignalCleanup();  // an interrupted run leaves no partial output file
  SongFiles files;
  LoadedSong folder;
  // The embedded song is the default; the raw files or the song folder replace it below.
  SongData song = EmbeddedSong();
  std::string error;
  if (rawSong) {
    if (!LoadSongFiles(image, sequence, header, &files, &error)) return Fail(error, 2);
    song = files.View();
  } else if (!songFolder.empty()) {
    if (!LoadSongFolder(songFolder, loadOptions, &folder, &error)) {
      // Printed without the program prefix, since folder errors come as file:line:col: message.
      std::fprintf(stderr, "%s\n", error.c_str());
      return 2;
    }
    // Warnings are printed, but the render goes on.
    for (const std::string& w : folder.warnings) std::fprintf(stderr, "%s\n", w.c_str());
    song = folder.View();
  }

  const SequenceHeader h = ReadSequenceHeader(song.sequence);
  const std::uint64_t frames = RenderedFrames(h);
  // Two floats per frame, one for each interleaved stereo channel, for every frame the header says
  // will be rendered.
  std::vector<float> buffer(frames * 2);
  std::string bankProblem;
  auto engine = std::make_unique<Engine>(PlatformOptions(speech, soundBank, &bankProblem));
  LoadSong(*engine, song);
  // Only the platform's own bank gets here damaged: a bank the user named was checked above.
  if (!bankProblem.empty()) std::fprintf(stderr, "exemusic-render: %s; rendering without it\n", bankProblem.c_str());
  std::unique_ptr<RenderProfile> profile;
  if (profiling) {
    profile = std::make_unique<RenderProfile>(*engine);
    // A song folder's patch names its channels: the names of their output stages.
    std::array<std::string, kChannels> names;
    // The lookup keys are 3, 6, 9 and so on, one per channel; a channel without a name keeps an
    // empty string.
    for (int c = 0; c < kChannels; ++c)
      if (auto it = folder.patch.names.find(3 * (c + 1)); it != folder.patch.names.end()) names[c] = it->second;
    profile->SetChannelNames(names);
  }

  Progress progress;
  // Progress is drawn only when stderr is a terminal, so redirected output gets no carriage-return
  // lines.
  progress.tty = isatty(STDERR_FILENO);
  auto start = std::chrono::steady_clock::now();
  RenderSong(*engine, buffer.data(), DrawProgress, &progress);
  // The timing covers RenderSong only, not loading or writing.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Overwrites the progress line with 60 spaces and returns the cursor to the start of the line.
  if (progress.tty) std::fprintf(stderr, "\r%60s\r", "");
  if (profile) std::fputs(FormatProfile(profile->Report()).c_str(), stdout);

  // totalSamples is tested as a signed value, so a value with its top bit set gives 0 frames. The
  // WAV file holds songFrames frames, while --raw writes the whole buffer of rendered frames.
  const std::uint32_t songFrames = static_cast<std::int32_t>(h.totalSamples) > 0 ? h.totalSamples : 0;
  bool written = raw ? WriteFileAtomically(output, nullptr, 0, buffer.data(), buffer.size() * sizeof(float), &error)
                     : WriteWavFile(output, buffer.data(), songFrames, &error);
  if (!written) return Fail(error, 1);
  // The duration counts 44100 frames per second: 441000 frames give 10.0 s.
  double songSeconds = songFrames / 44100.0;
  std::fprintf(stderr, "exemusic-render: %s: %.1f s of music in %.2f s (%.0fx realtime)\n", output.c_str(),
               songSeconds, seconds, seconds > 0 ? songSeconds / seconds : 0.0);
  return 0;
}
