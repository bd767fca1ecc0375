// exemusic-live played for real: a JACK server started by the test fixture, the program
// run as a user runs it, and its recordings compared bit for bit with offline renders.
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "engine/render.h"
#include "engine/sequence.h"
#include "live/session.h"
#include "live/song_folder.h"
#include "live/take.h"
#include "tests/process_util.h"
#include "tests/test_util.h"
#include "platform/platform.h"
#include "tools/score/midi_file.h"
#include "tools/score/score_import.h"

namespace exemusic::live {
namespace {

namespace fs = std::filesystem;
using test::RunCommandSplit;

const std::string kPlaceholder = std::string(EXEMUSIC_SOURCE_DIR) + "/songs/placeholder";
const std::string kLive = std::string(EXEMUSIC_LIVE) + " --no-speech --sound-bank none --no-connect";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The frames of a float WAV file (the 44-byte header the program writes).
std::vector<float> WavFrames(const std::string& path) {
  const std::string bytes = ReadFile(path);
  std::vector<float> out(bytes.size() > 44 ? (bytes.size() - 44) / 4 : 0);
  if (!out.empty()) std::memcpy(out.data(), bytes.data() + 44, out.size() * 4);
  return out;
}

std::vector<float> RenderSongFiles(const SongFiles& song) {
  Engine engine(test::StableOptions());
  LoadSong(engine, song.View());
  std::vector<float> out(RenderedFrames(ReadSequenceHeader(song.sequence.data())) * 2);
  RenderSong(engine, out.data());
  return out;
}

SongFiles LoadFolder(const std::string& dir) {
  FolderSong folder;
  std::string error;
  EXPECT_TRUE(CompileSongFolder(dir, &folder, &error)) << error;
  return folder.song;
}

std::vector<float> RenderFolder(const std::string& dir) { return RenderSongFiles(LoadFolder(dir)); }

// The first frame where a and b differ, from frame `from` on; a.size()/2 when none does.
std::size_t FirstDifference(const std::vector<float>& a, const std::vector<float>& b, std::size_t offset,
                            std::size_t from = 0) {
  for (std::size_t i = 2 * from; i < a.size(); ++i)
    if (offset * 2 + i >= b.size() || std::memcmp(&a[i], &b[offset * 2 + i], 4) != 0) return i / 2;
  return a.size() / 2;
}

std::string Scratch(const std::string& name) { return test::TempDir("exemusic-live-" + name); }

std::string CopyPlaceholder(const std::string& name) {
  const std::string dir = Scratch(name) + "/song";
  fs::create_directories(dir);
  for (const char* f : {"song.patch", "score.mid", "song.settings"}) fs::copy_file(kPlaceholder + "/" + f, dir + "/" + f);
  return dir;
}

TEST(LivePlayback, RecordingIsTheRenderFromTheStartBar) {
  const std::vector<float> render = RenderFolder(kPlaceholder);
  const SongClock clock(100.0f, 529200);
  struct Case {
    int from;
    double seconds;
  } cases[] = {{1, 4}, {3, 2.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE("--from " + std::to_string(c.from));
    const std::string wav = Scratch("record") + "/out.wav";
    std::string out, err;
    const int code = RunCommandSplit(kLive + " " + kPlaceholder + " --headless --from " + std::to_string(c.from) +
                                         " --seconds " + std::to_string(c.seconds) + " --record " + wav,
                                     &out, &err);
    ASSERT_EQ(code, 0) << err;
    EXPECT_NE(err.find("xruns:"), std::string::npos) << err;
    const std::vector<float> recorded = WavFrames(wav);
    ASSERT_EQ(recorded.size(), static_cast<std::size_t>(c.seconds * 44100) * 2);
    // The first frame played is the bar's first sample.
    EXPECT_EQ(FirstDifference(recorded, render, clock.BarStart(c.from)), recorded.size() / 2);
  }
}

TEST(LivePlayback, WithoutAJackServerAlsasDefaultDevicePlays) {
  // ALSA's null device as the default: it takes frames as fast as they come.
  const std::string home = Scratch("alsa");
  std::ofstream(home + "/.asoundrc") << "pcm.!default { type null }\n";
  const std::string wav = home + "/out.wav";
  std::string out, err;
  ASSERT_EQ(RunCommandSplit("HOME=" + home + " JACK_DEFAULT_SERVER=exemusic-no-such-server " + kLive + " " +
                                kPlaceholder + " --headless --seconds 1 --record " + wav,
                            &out, &err),
            0)
      << err;
  EXPECT_NE(err.find("on ALSA default device"), std::string::npos) << err;
  const std::vector<float> recorded = WavFrames(wav);
  ASSERT_EQ(recorded.size(), 44100u * 2);
  EXPECT_EQ(FirstDifference(recorded, RenderFolder(kPlaceholder), 0), recorded.size() / 2);
}

TEST(LivePlayback, BrokenSongFolderExitsWithTheError) {
  const std::string dir = CopyPlaceholder("broken");
  std::ofstream(dir + "/song.patch", std::ios::app) << "\nroot = Nonsense(\n";
  std::string out, err;
  EXPECT_EQ(RunCommandSplit(kLive + " " + dir + " --headless --seconds 1", &out, &err), 2);
  EXPECT_NE(err.find(dir + "/song.patch:"), std::string::npos) << err;

  // A song that would read a file outside its folder, refused by the same loader.
  const std::string reaching = CopyPlaceholder("reaching");
  std::ofstream(reaching + "/song.patch", std::ios::app) << "\nx = Speech() { textFile: \"../../secret.txt\" }\n";
  EXPECT_EQ(RunCommandSplit(kLive + " " + reaching + " --headless --seconds 1", &out, &err), 2);
  EXPECT_NE(err.find("'../../secret.txt' climbs out of the song's folder"), std::string::npos) << err;
}

// A JACK client that plays notes into a port at given times after it is connected.
class MidiSender {
 public:
  struct Note {
    double at;  // seconds after the start
    std::uint8_t status, data1, data2;
  };
  MidiSender(const std::string& target, std::vector<Note> notes, const std::string& server = "")
      : notes_(std::move(notes)) {
    client_ = server.empty() ? jack_client_open("exemusic-take-test", JackNoStartServer, nullptr)
                             : jack_client_open("exemusic-take-test", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                                nullptr, server.c_str());
    if (!client_) return;
    port_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(client_, &MidiSender::Process, this);
    jack_activate(client_);
    ok_ = jack_connect(client_, jack_port_name(port_), target.c_str()) == 0;
  }
  ~MidiSender() {
    if (client_) jack_client_close(client_);
  }
  bool ok() const { return ok_; }
  bool done() const { return next_.load() >= notes_.size(); }

 private:
  static int Process(jack_nframes_t frames, void* arg) {
    auto& s = *static_cast<MidiSender*>(arg);
    void* buf = jack_port_get_buffer(s.port_, frames);
    jack_midi_clear_buffer(buf);
    if (s.start_ == 0) s.start_ = jack_last_frame_time(s.client_);
    const double now = double(jack_last_frame_time(s.client_) - s.start_) / jack_get_sample_rate(s.client_);
    for (std::size_t i = s.next_.load(); i < s.notes_.size() && s.notes_[i].at <= now; i = ++s.next_) {
      const std::uint8_t bytes[3] = {s.notes_[i].status, s.notes_[i].data1, s.notes_[i].data2};
      jack_midi_event_write(buf, 0, bytes, 3);
    }
    return 0;
  }
  std::vector<Note> notes_;
  std::atomic<std::size_t> next_{0};
  jack_nframes_t start_ = 0;
  jack_client_t* client_ = nullptr;
  jack_port_t* port_ = nullptr;
  bool ok_ = false;
};

bool WaitForPort(const std::string& port, int ms, const std::string& server = "") {
  const auto options = static_cast<jack_options_t>(JackNoStartServer | (server.empty() ? 0 : JackServerName));
  for (int i = 0; i < ms / 20; ++i) {
    // The server itself may still be starting.
    if (jack_client_t* c = jack_client_open("exemusic-port-probe", options, nullptr, server.c_str())) {
      const bool found = jack_port_by_name(c, port.c_str()) != nullptr;
      jack_client_close(c);
      if (found) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(LiveKeyboard, TakeMergedIntoTheScoreRendersAsRecorded) {
  const std::string dir = CopyPlaceholder("take");
  const std::string wav = fs::path(dir).parent_path().string() + "/out.wav";
  const std::string name = "exemusic-live-take-" + std::to_string(getpid());
  std::string out, err;
  int code = -1;
  std::thread player([&] {
    code = RunCommandSplit(kLive + " " + dir + " --headless --seconds 5 --record " + wav + " --jack-name " + name, &out, &err);
  });
  ASSERT_TRUE(WaitForPort(name + ":midi_in", 15000));
  // A melody over the chords, a chord of its own, a note cut short inside one block, and
  // a note pressed twice before its release.
  std::vector<MidiSender::Note> notes = {
      {0.30, 0x90, 72, 100}, {0.55, 0x80, 72, 0},  {0.60, 0x90, 76, 80},  {0.61, 0x90, 79, 80},
      {0.95, 0x80, 76, 0},   {0.96, 0x80, 79, 0},  {1.20, 0x90, 84, 127}, {1.20, 0x80, 84, 0},
      {1.50, 0x91, 60, 64},  {1.70, 0x90, 60, 90}, {2.10, 0x81, 60, 0},   {2.40, 0x90, 67, 0},
      {2.60, 0x90, 71, 110}, {3.30, 0xB0, 1, 64},  {3.40, 0x80, 71, 0}};
  MidiSender sender(name + ":midi_in", notes);
  ASSERT_TRUE(sender.ok());
  player.join();
  ASSERT_EQ(code, 0) << err;
  ASSERT_TRUE(sender.done());
  ASSERT_TRUE(fs::exists(dir + "/takes/take-1.mid")) << err;

  // The take appended to the score as a track of its own, imported as the build does.
  score::MidiFile song, take;
  std::string error;
  ASSERT_TRUE(score::ReadMidiFile(ReadFile(dir + "/score.mid"), &song, &error)) << error;
  ASSERT_TRUE(score::ReadMidiFile(ReadFile(dir + "/takes/take-1.mid"), &take, &error)) << error;
  ASSERT_EQ(take.division, song.division);
  song.format = 1;
  song.tracks.push_back(take.tracks.back());
  SongFiles merged = LoadFolder(dir);
  score::ImportOptions options;
  options.length = ReadSequenceHeader(merged.sequence.data()).totalSamples;
  score::ImportResult imported;
  ASSERT_TRUE(score::ImportMidi(song, options, &imported, &error)) << error;
  merged.sequence = imported.sequence;

  const std::vector<float> recorded = WavFrames(wav);
  const std::vector<float> render = RenderSongFiles(merged);
  ASSERT_EQ(recorded.size(), 5u * 44100 * 2);
  EXPECT_EQ(FirstDifference(recorded, render, 0), recorded.size() / 2);
  // The keyboard was heard: the score alone differs.
  EXPECT_LT(FirstDifference(recorded, RenderFolder(dir), 0), recorded.size() / 2);
}

}  // namespace
}  // namespace exemusic::live

namespace exemusic::live {
namespace {

// The frames a session hands to the output, pulled as fast as it renders them.
std::vector<float> PullFrames(Session& s, std::size_t frames, const std::function<void(std::size_t)>& at = {}) {
  std::vector<Frame> got;
  std::vector<float> period(512);
  while (got.size() < frames) {
    s.Pull(period.data(), 256);
    s.DrainRecording(&got);
    if (at) at(got.size());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::vector<float> out(2 * frames);
  std::memcpy(out.data(), got.data(), out.size() * 4);
  return out;
}

SongFiles Placeholder() { return LoadFolder(kPlaceholder); }

TEST(LiveSession, LoopRepeatsItsBarsExactly) {
  const SongFiles song = Placeholder();
  const std::vector<float> render = RenderSongFiles(song);
  const SongClock clock(100.0f, 529200);
  SessionOptions o;
  o.engine = test::StableOptions();
  o.loopStart = o.from = clock.BarStart(2) + 1000;  // inside a block: the loop cuts blocks
  o.loopEnd = clock.BarStart(3) + 77;
  Session s(song, o);
  s.EnableRecording();
  s.Start();
  const std::size_t length = o.loopEnd - o.loopStart;
  const std::vector<float> got = PullFrames(s, length * 5 / 2);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < got.size() / 2; ++i)
    wrong += std::memcmp(&got[2 * i], &render[2 * (o.loopStart + i % length)], 8) != 0;
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(s.Status().allocations, 0u);  // the engines' reserves held
}

TEST(LiveSession, JumpPlaysOnFromTheTarget) {
  const SongFiles song = Placeholder();
  const std::vector<float> render = RenderSongFiles(song);
  const SongClock clock(100.0f, 529200);
  SessionOptions o;
  o.engine = test::StableOptions();
  Session s(song, o);
  s.EnableRecording();
  s.Start();
  const std::uint64_t target = clock.BarStart(4);
  bool asked = false;
  const std::vector<float> got = PullFrames(s, 200000, [&](std::size_t n) {
    if (n > 20000 && !asked) {
      s.Seek(target);
      asked = true;
      // The output waits while the worker renders up to the target, as a listener would.
      bool begun = false;
      for (int i = 0; i < 2000; ++i) {
        const double progress = s.Status().jumpProgress;
        if (begun && progress < 0) break;
        begun = begun || progress >= 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  });
  // Up to the jump, the song from the start; after the crossfade, the song from the target.
  const std::size_t jump = FirstDifference(got, render, 0);
  ASSERT_GE(jump, 20000u);
  const std::size_t after = jump + 1024;
  ASSERT_LT(after + 1000, got.size() / 2);
  EXPECT_EQ(FirstDifference(got, render, target + 1024 - after, after), got.size() / 2);
}

// The first `frames` frames of a song, rendered block by block as the offline render does.
std::vector<float> RenderStart(const SongFiles& song, const EngineOptions& options, std::size_t frames) {
  Engine e(options);
  LoadSong(e, song.View());
  std::vector<float> out;
  InRenderMode([&] {
    StartRender(e);
    std::vector<float> block(2 * e.seq.blockSize);
    for (std::uint32_t pos = 0; out.size() < 2 * frames; pos += e.seq.blockSize) {
      DispatchBlock(e, pos);
      RenderBlockSamples(e, block.data());
      out.insert(out.end(), block.begin(), block.end());
    }
  });
  return out;
}

TEST(LiveSession, AJumpBackStartsFromAKeptCopyAndPlaysTheRenderBitForBit) {
  // The embedded song with its speech and recordings.
  const SongFiles song = LoadFolder(std::string(EXEMUSIC_SOURCE_DIR) + "/songs/lanterns");
  const EngineOptions engine = PlatformOptions(true, "none");
  const SequenceHeader h = ReadSequenceHeader(song.sequence.data());
  const SongClock clock(h.tempo, h.totalSamples);
  const std::uint64_t target = clock.BarStart(3) + 1000;  // inside a block
  const std::uint64_t playFirst = clock.BarStart(9);
  const std::vector<float> render = RenderStart(song, engine, playFirst + 4 * 44100);
  struct Case {
    const char* name;
    std::size_t copyBudget;
    const char* from;  // the copy the jump starts from
  } cases[] = {
      // Copies every two bars: the one just before bar 3 (a block rounds it down).
      {"copies every two bars", std::size_t{1} << 30, "(from the copy at 2:4"},
      // A budget of two copies (of about 40 MB): the third thins them to every four bars,
      // the fifth to every eight; the jump starts from the song's start.
      {"copies thinned", std::size_t{100} << 20, "(from the copy at 1:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionOptions o;
    o.engine = engine;
    o.copyBudget = c.copyBudget;
    Session s(song, o);
    s.EnableRecording();
    s.Start();
    bool asked = false;
    std::string jumped;
    const std::vector<float> got = PullFrames(s, playFirst + 3 * 44100, [&](std::size_t n) {
      for (const std::string& m : s.TakeMessages())
        if (m.rfind("jumped to", 0) == 0) jumped = m;
      if (asked || n < playFirst) return;
      // The worker keeps copies up to what has been played.
      for (int i = 0; i < 6000 && s.Status().copiedUpTo < clock.BarStart(5); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      s.Seek(target);
      asked = true;
      // The output waits while the worker renders from the copy, as a listener would.
      for (int i = 0; i < 2000 && s.Status().jumpProgress < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (int i = 0; i < 2000 && s.Status().jumpProgress >= 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    EXPECT_NE(jumped.find(c.from), std::string::npos) << jumped;
    const std::size_t jump = FirstDifference(got, render, 0);
    ASSERT_GE(jump, playFirst - 2048);
    const std::size_t after = jump + 1024;  // past the crossfade
    ASSERT_LT(after + 44100, got.size() / 2);
    EXPECT_EQ(FirstDifference(got, render, target + 1024 - after, after), got.size() / 2);
    const SessionStatus status = s.Status();
    EXPECT_EQ(status.jumps, 1);
    EXPECT_GE(status.lastJumpSeconds, 0.0);
    EXPECT_EQ(status.allocations, 0u);
    EXPECT_LE(status.copyBytes, c.copyBudget);
  }
}

TEST(LiveSession, KeyboardNoteSoundsWithinOnePeriodAndTheRenderAhead) {
  SessionOptions o;
  o.engine = test::StableOptions();
  o.score = false;  // the keyboard alone: silence until the note
  Session s(Placeholder(), o);
  s.Start();
  std::vector<float> period(512);
  for (int i = 0; i < 20; ++i) {  // settle: the ring filled to its mark
    s.Pull(period.data(), 256);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(s.PushMidi(MidiMessage{0x90, 60, 100}));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the render thread has refilled
  std::size_t heard = 0;
  for (std::size_t pulled = 0; pulled < 44100 && !heard; pulled += 256) {
    s.Pull(period.data(), 256);
    for (int i = 0; i < 256 && !heard; ++i)
      if (period[2 * i] != 0.0f) heard = pulled + i + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(heard, 0u);
  // What was queued before it: one period plus the 128 frames rendered ahead, and at most
  // the rest of a block.
  EXPECT_LE(heard, o.periodFrames + o.aheadFrames + 128u);
  EXPECT_EQ(s.Take().size(), 1u);
}

TEST(LiveReload, SavedPatchTakesOverWithoutAGapAndABrokenOneKeepsTheSound) {
  const std::string dir = CopyPlaceholder("reload");
  const std::string wav = fs::path(dir).parent_path().string() + "/out.wav";
  const std::string name = "exemusic-live-reload-" + std::to_string(getpid());
  const std::vector<float> before = RenderFolder(dir);
  std::string out, err;
  int code = -1;
  std::thread player([&] {
    code = RunCommandSplit(kLive + " " + dir + " --headless --seconds 6 --record " + wav + " --jack-name " + name, &out, &err);
  });
  ASSERT_TRUE(WaitForPort(name + ":out_left", 15000));
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::string patch = ReadFile(dir + "/song.patch");
  const std::string louder = std::regex_replace(patch, std::regex("gain: 0.25"), "gain: 0.4");
  ASSERT_NE(louder, patch);
  std::ofstream(dir + "/song.patch") << louder;  // truncate, then write: an editor's save
  const double savedAt = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::vector<float> after = RenderFolder(dir);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  std::ofstream(dir + "/song.patch") << louder.substr(0, louder.size() / 2) << "\nroot = Multiply(";
  player.join();
  ASSERT_EQ(code, 0) << err;
  EXPECT_NE(err.find("reloaded at"), std::string::npos) << err;
  EXPECT_NE(err.find(dir + "/song.patch:"), std::string::npos) << err;

  const std::vector<float> recorded = WavFrames(wav);
  ASSERT_EQ(recorded.size(), 6u * 44100 * 2);
  const std::size_t frames = recorded.size() / 2;
  // The old sound up to the takeover, the new one from the end of the crossfade on, and
  // the broken save changed nothing.
  const std::size_t takeover = FirstDifference(recorded, before, 0);
  std::size_t settled = frames;
  while (settled > 0 && std::memcmp(&recorded[2 * settled - 2], &after[2 * settled - 2], 8) == 0) --settled;
  EXPECT_LE(settled, takeover + 1024);
  EXPECT_GT(takeover, static_cast<std::size_t>((savedAt - 0.2) * 44100));
  EXPECT_LT(takeover, static_cast<std::size_t>((savedAt + 3) * 44100));
  // No gap: every 10 ms around the takeover has sound.
  for (std::size_t at = takeover - 4410; at + 441 < takeover + 4410; at += 441) {
    float peak = 0;
    for (std::size_t i = 2 * at; i < 2 * (at + 441); ++i) peak = std::max(peak, std::fabs(recorded[i]));
    EXPECT_GT(peak, 0.001f) << "silence at frame " << at;
  }
}

}  // namespace
}  // namespace exemusic::live

namespace exemusic::live {
namespace {

// The terminal screen in a real terminal: tmux runs the program, keys go in with
// send-keys and the screen comes back with capture-pane.
class Tmux {
 public:
  explicit Tmux(const std::string& command) : socket_("exemusic-live-test-" + std::to_string(getpid())) {
    Run("new-session -d -s live -x 110 -y 30 '" + command + "'");
  }
  ~Tmux() { Run("kill-server"); }
  std::string Capture() { return Run("capture-pane -p -t live"); }
  void Keys(const std::string& keys) { Run("send-keys -t live " + keys); }
  bool Alive() { return system(("tmux -L " + socket_ + " has-session -t live 2>/dev/null").c_str()) == 0; }
  // Captures until `text` shows or `ms` pass.
  std::string WaitFor(const std::string& text, int ms) {
    std::string screen;
    for (int i = 0; i < ms / 50; ++i) {
      screen = Capture();
      if (screen.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return screen;
  }

 private:
  std::string Run(const std::string& args) {
    std::string out, err;
    RunCommandSplit("tmux -L " + socket_ + " " + args, &out, &err);
    return out;
  }
  std::string socket_;
};

TEST(LiveScreen, ShowsPositionMetersAndAMuteAndQuitsOnQ) {
  const std::string dir = CopyPlaceholder("screen");
  Tmux tmux(kLive + " " + dir + " --from 2; sleep 3");
  std::string screen = tmux.WaitFor("playing", 15000);
  ASSERT_NE(screen.find("\u25b6 playing"), std::string::npos) << screen;
  tmux.Keys("m");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  screen = tmux.Capture();
  EXPECT_NE(screen.find("bar 2:"), std::string::npos) << screen;    // bar:beat of the position
  EXPECT_NE(screen.find("/ 0:12.0"), std::string::npos) << screen;  // time and song length
  EXPECT_NE(screen.find("\u2588"), std::string::npos) << screen;    // a meter with level
  // Channel 0, under the cursor, muted; the keyboard plays it.
  std::smatch row;
  ASSERT_TRUE(std::regex_search(screen, row, std::regex(" 0 > .* M-K"))) << screen;
  // Beside the meter, the channel's share of the render time, once the first figures are in.
  const std::regex cpu(" 0 > .*[0-9]\\.[0-9]% M-K");
  for (int i = 0; i < 50 && !std::regex_search(screen, row, cpu); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    screen = tmux.Capture();
  }
  EXPECT_TRUE(std::regex_search(screen, row, cpu)) << screen;
  tmux.Keys("q");
  screen = tmux.WaitFor("xruns:", 3000);
  EXPECT_NE(screen.find("exemusic-live: xruns:"), std::string::npos) << screen;
}

}  // namespace
}  // namespace exemusic::live

namespace exemusic::live {
namespace {

const std::vector<MidiSender::Note> kTwoNotes = {{0.2, 0x90, 72, 100}, {0.4, 0x80, 72, 0}, {0.5, 0x90, 76, 100}};

TEST(LiveFaults, ServerGoingAwayStopsWithAMessageAndKeepsTheTake) {
  // A server of this test's own, stopped under the program's feet.
  // Named after the suite's server, fixed per build: JACK reclaims a registry entry left by
  // a server that died only for a server of the same name, and it holds eight.
  const char* suite = std::getenv("JACK_DEFAULT_SERVER");
  const std::string server = std::string(suite ? suite : "exemusic") + "-gone";
  std::string pid, err;
  RunCommandSplit("jackd -n " + server + " --no-realtime -d dummy -r 44100 -p 256 </dev/null >/dev/null 2>&1 & echo $!",
                  &pid, &err);
  ASSERT_FALSE(pid.empty());
  struct Stopper {
    pid_t pid;
    ~Stopper() { kill(pid, SIGTERM); }  // also when an assertion ends the test early
  } stopper{std::stoi(pid)};
  ASSERT_TRUE(WaitForPort("system:playback_1", 15000, server));
  const std::string dir = CopyPlaceholder("gone");
  std::string out;
  int code = -1;
  std::thread player([&] {
    code = RunCommandSplit("JACK_DEFAULT_SERVER=" + server + " " + kLive + " " + dir + " --headless --seconds 20" +
                               " --jack-name gone",
                           &out, &err);
  });
  const bool up = WaitForPort("gone:midi_in", 15000, server);
  if (up) {
    MidiSender sender("gone:midi_in", kTwoNotes, server);
    for (int i = 0; i < 100 && !sender.done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  kill(stopper.pid, SIGTERM);
  player.join();
  ASSERT_TRUE(up);
  EXPECT_EQ(code, 1) << err;
  EXPECT_NE(err.find("the sound server went away"), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(dir + "/takes/take-1.mid")) << err;
}

TEST(LiveFaults, CtrlCRestoresTheTerminalAndKeepsTheTake) {
  const std::string dir = CopyPlaceholder("interrupt");
  const std::string script = fs::path(dir).parent_path().string() + "/run.sh";
  std::ofstream(script) << "#!/bin/sh\nexec " << kLive << " " << dir << " --jack-name interrupted-" << getpid() << "\n";
  fs::permissions(script, fs::perms::owner_all);
  test::PtyChild child(script, dir);
  ASSERT_TRUE(child.started());
  const struct termios before = child.Termios();
  ASSERT_TRUE(child.PumpUntil("playing", 15000)) << child.screen();
  {
    MidiSender sender("interrupted-" + std::to_string(getpid()) + ":midi_in", kTwoNotes);
    ASSERT_TRUE(sender.ok());
    for (int i = 0; i < 100 && !sender.done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  child.Type("\x03");
  int status = 0;
  ASSERT_TRUE(child.WaitExit(5000, &status)) << child.screen();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
  const struct termios after = child.Termios();
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO), before.c_lflag & (ICANON | ECHO));
  EXPECT_NE(child.screen().find("\x1b[?1049l"), std::string::npos);  // the screen given back
  EXPECT_TRUE(fs::exists(dir + "/takes/take-1.mid")) << child.screen();
}

}  // namespace
}  // namespace exemusic::live
