// exemusic-live played for real: a JACK server started by the test fixture, the program
// run as a user runs it, and its recordings compared bit for bit with offline renders.
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "engine/render.h"
#include "live/session.h"
#include "live/song_folder.h"
#include "live/take.h"
#include "tests/process_util.h"
#include "tests/test_util.h"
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

std::vector<float> RenderFolder(const std::string& dir) {
  SongFiles song;
  std::string error;
  EXPECT_TRUE(CompileSongFolder(dir, &song, &error)) << error;
  return RenderSongFiles(song);
}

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
  for (const char* f : {"song.patch", "score.mid", "song.cmake"}) fs::copy_file(kPlaceholder + "/" + f, dir + "/" + f);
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

TEST(LivePlayback, BrokenSongFolderExitsWithTheError) {
  const std::string dir = CopyPlaceholder("broken");
  std::ofstream(dir + "/song.patch", std::ios::app) << "\nroot = Nonsense(\n";
  std::string out, err;
  EXPECT_EQ(RunCommandSplit(kLive + " " + dir + " --headless --seconds 1", &out, &err), 2);
  EXPECT_NE(err.find(dir + "/song.patch:"), std::string::npos) << err;
}

// A JACK client that plays notes into a port at given times after it is connected.
class MidiSender {
 public:
  struct Note {
    double at;  // seconds after the start
    std::uint8_t status, data1, data2;
  };
  MidiSender(const std::string& target, std::vector<Note> notes) : notes_(std::move(notes)) {
    client_ = jack_client_open("exemusic-take-test", JackNoStartServer, nullptr);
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

bool WaitForPort(const std::string& port, int ms) {
  jack_client_t* c = jack_client_open("exemusic-port-probe", JackNoStartServer, nullptr);
  if (!c) return false;
  bool found = false;
  for (int i = 0; i < ms / 20 && !found; ++i) {
    found = jack_port_by_name(c, port.c_str()) != nullptr;
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  jack_client_close(c);
  return found;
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
  ASSERT_TRUE(WaitForPort(name + ":midi_in", 5000));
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
  score::ImportOptions options;
  options.length = 529200;
  score::ImportResult imported;
  ASSERT_TRUE(score::ImportMidi(song, options, &imported, &error)) << error;
  SongFiles merged;
  ASSERT_TRUE(CompileSongFolder(dir, &merged, &error)) << error;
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
