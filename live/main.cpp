// exemusic-live: plays a song folder as it is being written. The song is compiled in
// memory and rendered a few milliseconds ahead of a JACK (or ALSA) output; a saved file
// is recompiled and takes over where the song is; a MIDI keyboard plays along and what it
// played is kept as a take.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "live/audio.h"
#include "live/recording.h"
#include "live/session.h"
#include "live/song_folder.h"
#include "live/take.h"
#include "live/ui.h"
#include "live/watcher.h"
#include "player/cpu.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/sound_bank_file.h"

using namespace exemusic;
using namespace exemusic::live;

namespace {

// Printed to stdout for -h, and to stderr after each parse error.
const char* kUsage =
    "usage: exemusic-live SONGDIR [--from BAR] [--loop A:B] [--channel N] [--no-score]\n"
    "                     [--headless] [--seconds N] [--record FILE.wav]\n"
    "                     [--no-connect | --connect PORT,PORT] [--jack-name NAME] [--alsa]\n"
    "                     [--no-speech] [--sound-bank FILE|none]\n"
    "\n"
    "Plays the song folder SONGDIR (song.patch, score.mid, recordings, lyrics) through JACK,\n"
    "or ALSA's default device when no JACK server runs. Saving a file of the folder reloads\n"
    "the song where it is playing. A MIDI keyboard on the input port plays channel N (default\n"
    "0) over the score; on exit what it played is saved as SONGDIR/takes/take-K.mid.\n"
    "Keys: space pause, left/right a bar, Home the start, l loop four bars, up/down choose a\n"
    "channel, m mute, s solo, k play it from the keyboard, q quit.\n";

// Written only by the signal handler and polled by the main loop about every 20 ms; a volatile
// sig_atomic_t is a type a handler may write.
volatile sig_atomic_t gQuit = 0;
void OnQuitSignal(int) { gQuit = 1; }

// Defaults: play from bar 1, loop 0:0 means no loop, and seconds 0 means no time limit.
struct Options {
  std::string songDir;
  int from = 1;
  int loopA = 0, loopB = 0;
  int channel = 0;
  bool score = true;
  bool headless = false;
  double seconds = 0;
  std::string record;
  AudioOptions audio;
  bool alsa = false;
  bool speech = true;
  std::string soundBank;  // as --sound-bank names it
};

// The 2 it returns is what main returns as the exit code for a usage error.
int Usage(const std::string& message) {
  std::fprintf(stderr, "exemusic-live: %s\n%s", message.c_str(), kUsage);
  return 2;
}

// Only digits, at most six of them, are accepted, so there is no sign and stoi cannot overflow.
// Under --channel, "16" parses but fails the 0..15 range, and "-1" fails the digit check.
bool Int(const std::string& text, int lo, int hi, int* v) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *v = std::stoi(text);
  return *v >= lo && *v <= hi;
}

// Returns -1 to go on running, 0 after printing help, and 2 on a usage error.
int Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::string v;
    // Consumes the next argument as the option's value, advancing i so that argument is not parsed
    // as an option itself.
    auto value = [&]() {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--from") {
      if (!value() || !Int(v, 1, 999999, &o->from)) return Usage("--from needs a bar number (from 1)");
    } else if (a == "--loop") {
      if (!value() || !ParseLoop(v, &o->loopA, &o->loopB)) return Usage("--loop needs bars A:B with B > A >= 1");
    } else if (a == "--channel") {
      if (!value() || !Int(v, 0, 15, &o->channel)) return Usage("--channel needs a channel 0..15");
    } else if (a == "--no-score") {
      o->score = false;
    } else if (a == "--headless") {
      o->headless = true;
    } else if (a == "--seconds") {
      if (!value()) return Usage("--seconds needs a number");
      char* end = nullptr;
      // The value must parse to its end and be above zero: "3s" and "0" are rejected, and so is
      // NaN, through the !(x > 0) test.
      o->seconds = std::strtod(v.c_str(), &end);
      if (*end || !(o->seconds > 0)) return Usage("--seconds needs a positive number");
    } else if (a == "--record") {
      if (!value()) return Usage("--record needs a file name");
      o->record = v;
    } else if (a == "--no-connect") {
      o->audio.connect = false;
    } else if (a == "--connect") {
      if (!value()) return Usage("--connect needs PORT,PORT");
      const auto comma = v.find(',');
      if (comma == std::string::npos) return Usage("--connect needs two ports: PORT,PORT");
      // Splits at the first comma, so "a,b,c" gives "a" and "b,c". Empty halves are not rejected
      // here.
      o->audio.ports = {v.substr(0, comma), v.substr(comma + 1)};
    } else if (a == "--jack-name") {
      if (!value() || v.empty()) return Usage("--jack-name needs a client name");
      o->audio.clientName = v;
      // An explicit name must be used as given, so OpenJack fails when the name is taken.
      o->audio.exactName = true;
    } else if (a == "--alsa") {
      o->alsa = true;
    } else if (a == "--no-speech") {
      o->speech = false;
    } else if (a == "--sound-bank") {
      if (!value()) return Usage("--sound-bank needs a file or none");
      o->soundBank = v;
    } else if (!a.empty() && a[0] != '-' && o->songDir.empty()) {
      o->songDir = a;
    } else {
      return Usage("unknown option '" + a + "'");
    }
  }
  if (o->songDir.empty()) return Usage("no song folder given");
  return -1;
}

// The carriage return rewrites the same terminal line; done runs from 0 to 1 and is shown as a
// percentage.
void ShowProgress(void* context, double done) {
  auto* what = static_cast<const std::string*>(context);
  std::fprintf(stderr, "\rexemusic-live: rendering to %s: %3d%%", what->c_str(), static_cast<int>(done * 100));
}

// Trailing slashes are stripped before the last component is taken, so "songs/tune//" gives
// "tune".
std::string SongName(const std::string& dir) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  const auto slash = d.rfind('/');
  return slash == std::string::npos ? d : d.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before parsing, so the process stops at once on a processor without SSE4.1.
  if (!HasSse41()) {
    std::fputs("exemusic-live: this processor lacks SSE4.1\n", stderr);
    return 1;
  }
  Options o;
  // Any non-negative code from Parse ends the program with that code.
  if (int code = Parse(argc, argv, &o); code >= 0) return code;
  std::string error;
  if (!SoundBankReadable(o.soundBank, &error)) {
    std::fprintf(stderr, "exemusic-live: %s\n", error.c_str());
    return 2;
  }

  FolderSong folder;
  // The song is compiled once before any output is opened; a compile error exits with 2.
  if (!CompileSongFolder(o.songDir, &folder, &error)) {
    std::fprintf(stderr, "exemusic-live: %s\n", error.c_str());
    return 2;
  }

  std::unique_ptr<AudioDevice> device;
  std::string jackError;
  // JACK is tried first unless --alsa was given, and ALSA is the fallback. When both fail, both
  // reasons are printed.
  if (!o.alsa) device = OpenJack(o.audio, &jackError);
  if (!device) device = OpenAlsa(o.audio, &error);
  if (!device) {
    std::fprintf(stderr, "exemusic-live: no sound output: %s, and %s\n",
                 o.alsa ? "--alsa given" : jackError.c_str(), error.c_str());
    return 1;
  }

  const SongFiles& song = folder.song;
  const SequenceHeader h = ReadSequenceHeader(song.sequence.data());
  // totalSamples is read as signed, and a zero or negative value gives a song length of 0.
  const SongClock clock(h.tempo, static_cast<std::int32_t>(h.totalSamples) > 0 ? h.totalSamples : 0);
  // Rejects a start bar at or past the end of the song.
  if (clock.BarStart(o.from) >= clock.SongEnd()) {
    std::fprintf(stderr, "exemusic-live: --from %d: the song has %d bars\n", o.from, clock.Bars());
    return 2;
  }
  // Only the loop's first bar is checked here; the loop end is clamped to the song's end further
  // down.
  if (o.loopA && clock.BarStart(o.loopA) >= clock.SongEnd()) {
    std::fprintf(stderr, "exemusic-live: --loop %d:%d: the song has %d bars\n", o.loopA, o.loopB, clock.Bars());
    return 2;
  }
  SessionOptions so;
  std::string bankProblem;
  // bankProblem is filled when the sound bank cannot be used; playback goes on without the bank
  // and the problem is shown once playing.
  so.engine = PlatformOptions(o.speech, o.soundBank, &bankProblem);
  so.score = o.score;
  so.channel = o.channel;
  // The session renders for the device's rate and period, so the device must be open before the
  // session is built.
  so.deviceRate = device->Rate();
  so.periodFrames = device->Period();
  so.renderPriority = device->RenderPriority();
  so.from = clock.BarStart(o.from);
  if (o.loopA) {
    so.loopStart = clock.BarStart(o.loopA);
    so.loopEnd = std::min(clock.BarStart(o.loopB), clock.SongEnd());
  }

  // The handler only sets gQuit, so shutdown runs through the normal steps below, and the take and
  // the recording are still saved.
  struct sigaction quit {};
  quit.sa_handler = OnQuitSignal;
  sigemptyset(&quit.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &quit, nullptr);

  Session session(song, so);
  Recording recording;
  // A recording file that cannot be opened ends the program before any sound starts.
  if (!o.record.empty()) {
    if (!recording.Open(o.record, &error)) {
      std::fprintf(stderr, "exemusic-live: %s\n", error.c_str());
      return 1;
    }
    session.EnableRecording();
  }
  // The full-screen interface is used only when both stdin and stdout are terminals and --headless
  // was not given.
  const bool ui = !o.headless && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
  const std::string name = SongName(o.songDir);
  const std::string fromText = "bar " + std::to_string(o.from);
  // Start renders up to the starting bar before returning. Progress is shown only when playback
  // starts after bar 1, and a final 100% and a newline close that progress line.
  session.Start(o.from > 1 ? ShowProgress : nullptr, const_cast<std::string*>(&fromText));
  if (o.from > 1) {
    ShowProgress(const_cast<std::string*>(&fromText), 1.0);
    std::fputs("\n", stderr);
  }

  // The device starts only after Session::Start, so the output's first period finds frames already
  // rendered.
  if (!device->Start(&session, &error)) {
    std::fprintf(stderr, "exemusic-live: %s\n", error.c_str());
    return 1;
  }
  // The engine renders at kSampleRate; any other device rate means the session resamples.
  const bool rateNote = device->Rate() != static_cast<std::uint32_t>(kSampleRate);
  std::string output = device->Describe() + (rateNote ? " (resampled from 44100 Hz)" : "");

  std::unique_ptr<Ui> screen;
  if (ui) screen = std::make_unique<Ui>(name, output);
  // Messages go to the screen when there is one, otherwise to stderr.
  auto line = [&](const std::string& text) {
    if (screen) screen->Note(text);
    else std::fprintf(stderr, "exemusic-live: %s\n", text.c_str());
  };
  line("playing " + name + " from " + clock.Position(so.from) + " on " + output);
  if (!bankProblem.empty()) line(bankProblem + "; playing without it");

  FolderWatcher watcher(o.songDir, folder.files);
  // Time of the last change seen, used to wait for the folder to go quiet before reloading.
  auto lastChange = std::chrono::steady_clock::time_point{};
  bool changePending = false;
  int exitCode = 0;
  std::string stopReason;  // printed once the screen has given the terminal back
  std::vector<Frame> frames;
  // --seconds is converted to frames at the song's rate; 0 means there is no limit.
  const std::uint64_t secondsFrames = o.seconds > 0 ? static_cast<std::uint64_t>(o.seconds * kSampleRate) : 0;

  // Each pass takes about 20 ms: drain recorded frames, show messages, check the device, reload
  // after edits, draw the screen and test the end conditions.
  while (!gQuit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    frames.clear();
    // Only frames the device has already played are drained. Recording::Append returns true
    // without a file, so this runs even without --record.
    session.DrainRecording(&frames);
    if (!recording.Append(frames, &error)) {
      stopReason = error;
      exitCode = 1;
      break;
    }
    for (const std::string& m : session.TakeMessages()) line(m);
    std::string reason;
    if (device->Lost(&reason)) {
      stopReason = "the sound server went away (" + reason + "); stopping";
      exitCode = 1;
      break;
    }
    if (watcher.Changed()) {
      changePending = true;
      lastChange = std::chrono::steady_clock::now();
    }
    // An editor may write a file in several steps: wait until the folder is quiet.
    if (changePending && std::chrono::steady_clock::now() - lastChange > std::chrono::milliseconds(150)) {
      changePending = false;
      FolderSong next;
      // A failed compile leaves the current song playing and shows the error.
      if (CompileSongFolder(o.songDir, &next, &error)) {
        line("reloading " + name);
        session.Reload(next.song);
        if (screen) screen->SetError("");
      } else {
        line("error: " + error + " (the old version plays on)");
        if (screen) screen->SetError(error);
      }
    }
    const SessionStatus status = session.Status();
    if (screen) {
      UiAction action = screen->Frame(session, status, device->Xruns(), device->DspLoad());
      if (action == UiAction::kQuit) break;
    }
    // Ends once the device has played the --seconds amount, counted in song-rate frames.
    if (secondsFrames && status.playedFrames >= secondsFrames) break;
    // With a screen the end of the song does not quit; the user quits from the screen.
    if (status.ended && !screen) break;
  }
  // Exit code 130 for any of the three handled signals.
  if (gQuit) exitCode = 130;  // interrupted: the take and the recording are still saved
  // The device closes first so Pull is no longer called, then the session's threads stop. The
  // screen is released before stopReason is printed, so the message lands on a normal terminal.
  device->Close();
  session.Stop();
  screen.reset();
  if (!stopReason.empty()) std::fprintf(stderr, "exemusic-live: %s\n", stopReason.c_str());
  frames.clear();
  // A last drain picks up frames played since the loop's final pass.
  session.DrainRecording(&frames);
  recording.Append(frames, &error);
  if (!o.record.empty()) {
    // With --seconds the file is cut to that length; otherwise the only limit is Recording's own
    // cap.
    if (!recording.Close(secondsFrames ? secondsFrames : ~std::uint64_t{0}, &error)) {
      std::fprintf(stderr, "exemusic-live: %s\n", error.c_str());
      exitCode = 1;
    }
  }
  // The take is saved whenever the keyboard played anything, including after an interrupt or an
  // error.
  const auto take = session.Take();
  if (!take.empty()) {
    std::string score, why, path;
    // A score that cannot be read is ignored: why is discarded and score stays empty.
    ReadWholeFile(folder.scorePath, &score, &why);
    // Tempo and block size let TakeMidi turn the block positions stored in the take into MIDI
    // timing.
    if (SaveTake(o.songDir, TakeMidi(take, score, h.tempo, h.blockSize), &path, &error)) {
      std::fprintf(stderr, "exemusic-live: %zu keyboard events saved as %s\n", take.size(), path.c_str());
    } else {
      std::fprintf(stderr, "exemusic-live: the take could not be saved: %s\n", error.c_str());
      exitCode = 1;
    }
  }
  const SessionStatus last = session.Status();
  if (last.jumps > 0)
    std::fprintf(stderr, "exemusic-live: %d jump%s, the longest took %.2f s\n", last.jumps, last.jumps > 1 ? "s" : "",
                 last.longestJumpSeconds);
  // Device xruns and the session's late periods are reported separately, and both are always
  // printed.
  std::fprintf(stderr, "exemusic-live: xruns: %llu (late periods: %llu)\n",
               static_cast<unsigned long long>(device->Xruns()), static_cast<unsigned long long>(last.underruns));
  return exitCode;
}
