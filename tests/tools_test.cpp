// The programs as a user runs them: exemusic-render on raw songs, and the player under a
// pseudo-terminal.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "nodes/arithmetic.h"
#include "platform/wav_file.h"
#include "process_util.h"
#include "test_util.h"

namespace exemusic {
namespace {

namespace fs = std::filesystem;
using test::RunCommand;
using Result = test::CommandResult;

std::vector<char> ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void Write(const fs::path& p, const void* data, std::size_t bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/exemusic-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST(WavFile, HeaderBytes) {
  auto h = WavHeader(10391372);
  const std::uint8_t expected[44] = {
      'R', 'I', 'F', 'F', 0x84, 0x7A, 0xF4, 0x04, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 3, 0,
      2, 0, 0x44, 0xAC, 0, 0, 0x20, 0x62, 0x05, 0x00, 8, 0, 32, 0, 'd', 'a', 't', 'a', 0x60, 0x7A, 0xF4, 0x04};
  EXPECT_EQ(std::memcmp(h.data(), expected, 44), 0);
}

using RenderTool = TempDir;

TEST_F(RenderTool, RendersARawSongAndRejectsBrokenOnes) {
  PatchBuilder b;
  b.Root(kSumType, {b.Mix(), b.Add(kAddType, {b.Const(0.25f), b.Const(0.5f, -0.5f)})});
  BuiltPatch patch = b.Build();
  auto seq = test::SilentSequence(300, 128);
  Write(dir_ / "song.img", patch.image.data(), patch.image.size() * 2);
  Write(dir_ / "song.seq", seq.data(), seq.size());
  const std::string header = std::to_string(patch.header.constantsStart) + "," +
                             std::to_string(patch.header.stereoConstantsStart) + "," +
                             std::to_string(patch.header.constantsEnd);
  const std::string song = std::string(EXEMUSIC_RENDER) + " --image " + (dir_ / "song.img").string() +
                           " --sequence " + (dir_ / "song.seq").string() + " --header " + header;

  Result raw = RunCommand(song + " --raw -o " + (dir_ / "out.f32").string());
  ASSERT_EQ(raw.code, 0) << raw.output;
  auto bytes = ReadAll(dir_ / "out.f32");
  ASSERT_EQ(bytes.size(), 384u * 8) << "every rendered block, no header";
  float first[2];
  std::memcpy(first, bytes.data(), 8);
  EXPECT_EQ(first[0], 0.75f);
  EXPECT_EQ(first[1], -0.25f);

  Result wav = RunCommand(song + " -o " + (dir_ / "out.wav").string());
  ASSERT_EQ(wav.code, 0) << wav.output;
  EXPECT_EQ(ReadAll(dir_ / "out.wav").size(), 44u + 300 * 8);

  // A broken image: exit code 2, the file and the word named, nothing written.
  auto broken = patch.image;
  broken[patch.nodeWords[3]] = 0x8000 | (2 << 8) | 11;
  Write(dir_ / "broken.img", broken.data(), broken.size() * 2);
  Result bad = RunCommand(std::string(EXEMUSIC_RENDER) + " --image " + (dir_ / "broken.img").string() + " --sequence " +
                   (dir_ / "song.seq").string() + " --header " + header + " -o " + (dir_ / "bad.wav").string());
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.output.find("broken.img: word"), std::string::npos) << bad.output;
  EXPECT_NE(bad.output.find("does not exist"), std::string::npos) << bad.output;
  EXPECT_FALSE(fs::exists(dir_ / "bad.wav"));

  Result badHeader = RunCommand(song.substr(0, song.rfind(' ')) + " 1,2 -o x.wav");
  EXPECT_EQ(badHeader.code, 2);
  EXPECT_NE(badHeader.output.find("CS,SCS,CE"), std::string::npos) << badHeader.output;

  Result missing = RunCommand(std::string(EXEMUSIC_RENDER) + " --image /nonexistent.img --sequence x --header 1,2,3");
  EXPECT_EQ(missing.code, 2);
  EXPECT_NE(missing.output.find("/nonexistent.img: cannot open"), std::string::npos) << missing.output;
}

using CheckTool = TempDir;

// Four seconds of a 220 Hz sine in each case; the right lane is the left times `right`,
// and `clip` adds one sample at 1.0.
TEST_F(CheckTool, MeasuresTheBarsAndTheStereoCorrelation) {
  struct Case {
    const char* name;
    float right;
    bool clip;
    int code;
    const char* expected;
  } cases[] = {
      {"mono", 1.0f, false, 0, "stereo correlation     +1.00 (lowest +1.00"},
      {"inverted", -1.0f, false, 0, "stereo correlation     -1.00 (lowest -1.00"},
      {"clipped", 1.0f, true, 1, "sample peak            1.0000         at most 0.9            MISSED"},
  };
  for (const Case& c : cases) {
    std::vector<float> frames(2 * 4 * 44100);
    for (std::size_t i = 0; i < frames.size() / 2; ++i) {
      frames[2 * i] = static_cast<float>(0.3 * std::sin(2.0 * 3.141592653589793 * 220.0 * static_cast<double>(i) / 44100.0));
      frames[2 * i + 1] = c.right * frames[2 * i];
    }
    if (c.clip) frames[1000] = 1.0f;
    const std::string path = (dir_ / (std::string(c.name) + ".wav")).string();
    std::string error;
    ASSERT_TRUE(WriteWavFile(path, frames.data(), static_cast<std::uint32_t>(frames.size() / 2), &error)) << error;
    Result r = RunCommand(std::string(EXEMUSIC_CHECK_TOOL) + " " + path);
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.output;
    EXPECT_NE(r.output.find(c.expected), std::string::npos) << c.name << "\n" << r.output;
  }
}

TEST_F(RenderTool, UnwritableFolderFailsCleanly) {
  if (geteuid() == 0) {
    // root writes anywhere: use a path whose parent is a file instead
    Write(dir_ / "file", "x", 1);
    Result r = RunCommand(std::string(EXEMUSIC_RENDER) + " -o " + (dir_ / "file" / "out.wav").string());
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.output.find("out.wav: cannot create"), std::string::npos) << r.output;
    return;
  }
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  Result r = RunCommand(std::string(EXEMUSIC_RENDER) + " -o " + (dir_ / "out.wav").string());
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.output.find("cannot create"), std::string::npos) << r.output;
}

// The player end to end on a pseudo-terminal: banner, progress marks, Esc after the head
// start, and an exemusic.wav equal to the offline render of the same song. A second
// player runs beside it in a folder that cannot take the file: it must say so, fail, and
// leave nothing behind.
using Player = TempDir;

TEST_F(Player, EscEndsPlaybackAndTheFileMatchesTheOfflineRender) {
  const fs::path blocked = dir_ / "blocked";
  fs::create_directory(blocked);
  test::PtyChild player(EXEMUSIC_PLAYER, dir_.string());
  test::PtyChild refused(EXEMUSIC_PLAYER, blocked.string());
  ASSERT_TRUE(player.started() && refused.started());
  ASSERT_TRUE(refused.PumpUntil("PlayPos: ", 5000)) << refused.screen();  // settled in its folder
  if (geteuid() == 0) {
    fs::remove(blocked);  // root writes anywhere; a folder that is gone takes no file either
  } else {
    fs::permissions(blocked, fs::perms::owner_read | fs::perms::owner_exec);
  }
  player.Pump(14500);  // the ten-second head start, then a little more than one mark's worth of playback
  ASSERT_TRUE(player.Type("\x1b"));
  ASSERT_TRUE(refused.Type("\x1b"));
  // After Esc a player still waits for its render to finish, then writes the file.
  int status = 0, refusedStatus = 0;
  ASSERT_TRUE(player.WaitExit(180000, &status)) << player.screen();
  ASSERT_TRUE(refused.WaitExit(180000, &refusedStatus)) << refused.screen();
  ASSERT_TRUE(WIFEXITED(status)) << player.screen();
  EXPECT_EQ(WEXITSTATUS(status), 0) << player.screen();
  const auto playPos = player.screen().find("PlayPos: ");
  ASSERT_NE(playPos, std::string::npos) << player.screen();
  const std::string marks = player.screen().substr(playPos + 9);
  EXPECT_NE(marks.find('#'), std::string::npos) << "a mark every seventieth of the song: " << player.screen();
  EXPECT_LT(marks.find('\n'), std::string::npos);

  // The same song with the same speech engine and sound bank, rendered on the calling thread.
  Result offline = RunCommand("cd " + dir_.string() + " && " + EXEMUSIC_RENDER + " -o offline.wav");
  ASSERT_EQ(offline.code, 0) << offline.output;
  const auto played = ReadAll(dir_ / "exemusic.wav"), rendered = ReadAll(dir_ / "offline.wav");
  ASSERT_EQ(played.size(), rendered.size());
  EXPECT_TRUE(played == rendered) << "exemusic.wav differs from the offline render";

  ASSERT_TRUE(WIFEXITED(refusedStatus)) << refused.screen();
  EXPECT_EQ(WEXITSTATUS(refusedStatus), 1) << refused.screen();
  EXPECT_NE(refused.screen().find("exemusic.wav: cannot create a file there"), std::string::npos) << refused.screen();
  if (fs::exists(blocked)) {
    EXPECT_TRUE(fs::is_empty(blocked));
  }
}

}  // namespace
}  // namespace exemusic
