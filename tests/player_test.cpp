// The player under faults: a sound device that fails, stalls or never starts; a signal
// at the terminal; a disk that fills up or a signal while the file is being written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "platform/wav_file.h"
#include "player/audio_output.h"
#include "player/terminal.h"
#include "process_util.h"

namespace exemusic {
namespace {

namespace fs = std::filesystem;

// ---- the sound device ----

std::int64_t fakeNow = 0;
std::int64_t FakeClock() { return fakeNow; }

// Answers Position from a script: a frame count, or nullopt for a failed read.
class ScriptedDevice : public AudioOutput {
 public:
  ScriptedDevice(bool starts, std::vector<std::optional<std::uint64_t>> answers)
      : starts_(starts), answers_(std::move(answers)) {}
  bool Start(const float*, std::uint32_t) override { return starts_; }
  bool Position(std::uint64_t* frames) override {
    const auto& a = answers_[std::min(next_++, answers_.size() - 1)];
    if (!a) return false;
    *frames = *a;
    return true;
  }

 private:
  bool starts_;
  std::vector<std::optional<std::uint64_t>> answers_;
  std::size_t next_ = 0;
};

// `head`, then `count` times `value`, then `tail`.
std::vector<std::uint64_t> Then(std::vector<std::uint64_t> head, int count, std::uint64_t value,
                                const std::vector<std::uint64_t>& tail) {
  head.insert(head.end(), static_cast<std::size_t>(count), value);
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(Playback, FallsBackToTheWallClockWhereTheDeviceFails) {
  constexpr std::int64_t kStep = 100'000'000;  // polls 100 ms apart: 4410 frames of wall clock
  constexpr std::uint64_t kSong = 441000;
  const auto none = std::nullopt;
  struct Case {
    const char* what;
    bool hasDevice, starts;
    std::vector<std::optional<std::uint64_t>> answers;
    int polls;
    std::vector<std::uint64_t> expected;  // positions at polls 0, 1, ...
    bool usingDeviceAtEnd;
  } cases[] = {
      {"a healthy device is followed", true, true, {0, 4000, 8800, 13000}, 4, {0, 4000, 8800, 13000}, true},
      {"no device: the clock from 0", false, false, {}, 3, {0, 4410, 8820}, false},
      {"a device that does not start", true, false, {5000}, 3, {0, 4410, 8820}, false},
      {"a position error mid-song continues from the last position", true, true, {0, 4000, none, 99999}, 5,
       {0, 4000, 4000, 8410, 12820}, false},
      // Stuck at 4000 from poll 1: poll 31, 3 s later, gives up and the clock goes on from there.
      {"a stalled device", true, true, {0, 4000}, 34, Then({0}, 31, 4000, {8410, 12820}), false},
      {"a device resting at the end of the song is not stalled", true, true, {kSong - 10, kSong}, 40,
       Then({kSong - 10}, 39, kSong, {}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakeNow = 1'000'000'000;
    std::unique_ptr<AudioOutput> device;
    if (c.hasDevice) device = std::make_unique<ScriptedDevice>(c.starts, c.answers);
    Playback playback(std::move(device), FakeClock);
    playback.Start(nullptr, static_cast<std::uint32_t>(kSong));
    std::vector<std::uint64_t> got;
    for (int i = 0; i < c.polls; ++i) {
      got.push_back(playback.Position());
      fakeNow += kStep;
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(playback.UsingDevice(), c.usingDeviceAtEnd);
  }
}

// ---- signals at the terminal ----

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/exemusic-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

using PlayerSignal = TempDir;

// Ctrl-C typed at the terminal and a SIGTERM from outside, while the player waits out its
// head start: the terminal gets its settings back, the player ends by that signal, and
// no file is left.
TEST_F(PlayerSignal, RestoresTheTerminalAndEndsByTheSignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    test::PtyChild player(EXEMUSIC_PLAYER, dir_.string());
    ASSERT_TRUE(player.started());
    const struct termios before = player.Termios();
    ASSERT_TRUE(before.c_lflag & ICANON);
    ASSERT_TRUE(player.PumpUntil("PlayPos: ", 10000)) << player.screen();
    ASSERT_FALSE(player.Termios().c_lflag & (ICANON | ECHO)) << "the player watches for Esc key by key";
    if (sig == SIGINT) {
      ASSERT_TRUE(player.Type("\x03"));
    } else {
      ASSERT_EQ(kill(player.pid(), sig), 0);
    }
    int status = 0;
    ASSERT_TRUE(player.WaitExit(5000, &status)) << player.screen();
    ASSERT_TRUE(WIFSIGNALED(status)) << player.screen();
    EXPECT_EQ(WTERMSIG(status), sig);
    const struct termios after = player.Termios();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
    EXPECT_TRUE(fs::is_empty(dir_));
  }
}

// ---- writing the file ----

using WavWrite = TempDir;

std::size_t writtenSoFar = 0;

// A disk with room for 1000 bytes.
ssize_t WriteToFullDisk(int fd, const void* data, std::size_t bytes) {
  if (writtenSoFar >= 1000) {
    errno = ENOSPC;
    return -1;
  }
  const std::size_t n = std::min(bytes, 1000 - writtenSoFar);
  writtenSoFar += n;
  return ::write(fd, data, n);
}

std::string Contents(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST_F(WavWrite, AFullDiskLeavesTheOldFileAndNoPartialOne) {
  const fs::path path = dir_ / "exemusic.wav";
  std::ofstream(path) << "the previous render";
  const std::vector<float> frames(4000, 0.5f);
  const auto header = WavHeader(2000);
  std::string error;
  writtenSoFar = 0;
  EXPECT_FALSE(WriteFileAtomically(path.string(), header.data(), header.size(), frames.data(), frames.size() * 4,
                                   &error, WriteToFullDisk));
  EXPECT_EQ(error, path.string() + ": cannot write: " + std::strerror(ENOSPC));
  EXPECT_EQ(Contents(path), "the previous render");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// Raises SIGTERM once the header is written, in the middle of the file.
ssize_t WriteUntilTerminated(int fd, const void* data, std::size_t bytes) {
  if (writtenSoFar > 0) raise(SIGTERM);
  writtenSoFar += bytes;
  return ::write(fd, data, bytes);
}

TEST_F(WavWrite, ASignalDuringTheWriteLeavesNoPartialFile) {
  const fs::path path = dir_ / "exemusic.wav";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    InstallSignalCleanup();
    const std::vector<float> frames(4000, 0.5f);
    const auto header = WavHeader(2000);
    writtenSoFar = 0;
    WriteFileAtomically(path.string(), header.data(), header.size(), frames.data(), frames.size() * 4, nullptr,
                        WriteUntilTerminated);
    _exit(0);  // not reached: the signal ends the process
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
}  // namespace exemusic
