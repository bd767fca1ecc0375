// The programs as a user runs them: exemusic-render on raw songs, and the player under a
// pseudo-terminal.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "data/song_data.h"
#include "engine/song.h"
#include "nodes/arithmetic.h"
#include "platform/sound_bank_file.h"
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

class RenderTool : public TempDir {
 protected:
  // Writes a raw song of 300 frames of (0.75, -0.25) into the folder; returns the
  // exemusic-render command that renders it.
  std::string RawSong() {
    PatchBuilder b;
    b.Root(kSumType, {b.Mix(), b.Add(kAddType, {b.Const(0.25f), b.Const(0.5f, -0.5f)})});
    patch_ = b.Build();
    auto seq = test::SilentSequence(300, 128);
    Write(dir_ / "song.img", patch_.image.data(), patch_.image.size() * 2);
    Write(dir_ / "song.seq", seq.data(), seq.size());
    header_ = std::to_string(patch_.header.constantsStart) + "," + std::to_string(patch_.header.stereoConstantsStart) +
              "," + std::to_string(patch_.header.constantsEnd);
    return std::string(EXEMUSIC_RENDER) + " --image " + (dir_ / "song.img").string() + " --sequence " +
           (dir_ / "song.seq").string() + " --header " + header_;
  }
  BuiltPatch patch_;
  std::string header_;
};

TEST_F(RenderTool, RendersARawSongAndRejectsBrokenOnes) {
  const std::string song = RawSong();
  const BuiltPatch& patch = patch_;
  const std::string& header = header_;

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
  broken[patch.nodeWords[3]] = MakeHead(test::kNoSuchType, 2, true);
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

  // A bank the user names that cannot be used is refused, not quietly left out.
  Write(dir_ / "cut.sf2", "RIFF\xE8\x03\0\0sfbk", 12);
  Result cutBank = RunCommand(song + " --sound-bank " + (dir_ / "cut.sf2").string() + " -o " + (dir_ / "bank.wav").string());
  EXPECT_EQ(cutBank.code, 2);
  EXPECT_NE(cutBank.output.find("cut.sf2' cannot be used: it is cut short: its RIFF header announces 1000 bytes, 4 follow\n"),
            std::string::npos) << cutBank.output;
  EXPECT_FALSE(fs::exists(dir_ / "bank.wav"));
}

// The system's own bank, damaged, is no reason to refuse the song: it is reported once and
// the song renders without it. A private mount namespace shows a cut copy in the bank's
// place to this one run.
TEST_F(RenderTool, ADamagedSystemBankIsReportedOnceAndLeftOut) {
  const std::string bank = ChooseSoundBank("");
  if (bank.empty()) GTEST_SKIP() << "this system has no sound bank";
  Write(dir_ / "cut.sf2", "RIFF\xE8\x03\0\0sfbk", 12);
  const std::string inPlace = "unshare -m sh -c 'mount --bind " + (dir_ / "cut.sf2").string() + " ";
  if (RunCommand(inPlace + (dir_ / "cut.sf2").string() + "'").code != 0)
    GTEST_SKIP() << "no private mount namespace for this user";
  const std::string song = RawSong();
  Result r = RunCommand(inPlace + bank + " && exec " + song + " -o " + (dir_ / "out.wav").string() + "'");
  ASSERT_EQ(r.code, 0) << r.output;
  const std::string said = "exemusic-render: the sound bank '" + bank +
                           "' cannot be used: it is cut short: its RIFF header announces 1000 bytes, 4 follow; "
                           "rendering without it\n";
  const auto first = r.output.find(said);
  EXPECT_NE(first, std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("sound bank", first + said.size()), std::string::npos) << "said more than once:\n" << r.output;
  EXPECT_EQ(ReadAll(dir_ / "out.wav").size(), 44u + 300 * 8);
}

using CheckTool = TempDir;

// The verdict column of one bar's row: "ok" or "MISSED" ("" when the row is absent).
std::string Verdict(const std::string& report, const std::string& bar) {
  const auto at = report.find("\n" + bar + " ");
  if (at == std::string::npos) return "";
  const auto end = report.find('\n', at + 1);
  const std::string line = report.substr(at + 1, end - at - 1);
  return line.substr(line.find_last_of(' ') + 1);
}

// Four seconds of a 220 Hz sine at `amplitude` in each case; the right lane is the left
// times `right`.
TEST_F(CheckTool, MeasuresTheBarsAndTheStereoCorrelation) {
  struct Case {
    const char* name;
    float right;
    float amplitude = 0.3f;
    float offset = 0.0f;         // added to both lanes
    float gapSeconds = 0.0f;     // zeros from 0.5 s on
    float sampleAt1000 = 0.0f;   // replaces frame 500's left lane when nonzero
    std::vector<std::string> missed;  // the bars that must be missed; every other bar passes
    const char* expected = "";
  } cases[] = {
      {"mono", 1.0f, 0.3f, 0.0f, 0.0f, 0.0f, {}, "stereo correlation     +1.00 (lowest +1.00"},
      {"inverted", -1.0f, 0.3f, 0.0f, 0.0f, 0.0f, {}, "stereo correlation     -1.00 (lowest -1.00"},
      {"clipped", 1.0f, 0.3f, 0.0f, 0.0f, 1.0f, {"sample peak"}, "sample peak            1.0000         at most 0.9"},
      {"not a number", 1.0f, 0.3f, 0.0f, 0.0f, NAN, {"NaN or infinity", "integrated loudness"}, "NaN or infinity        1 "},
      {"too quiet", 1.0f, 0.03f, 0.0f, 0.0f, 0.0f, {"integrated loudness"}, ""},
      {"too loud", 1.0f, 0.85f, 0.0f, 0.0f, 0.0f, {"integrated loudness"}, ""},
      {"a DC offset", 1.0f, 0.3f, 0.01f, 0.0f, 0.0f, {"DC offset"}, "DC offset              0.010000 "},
      {"a DC offset just below the bar", 1.0f, 0.3f, 0.0009f, 0.0f, 0.0f, {}, "DC offset              0.000900 "},
      {"a gap of 3 s", 1.0f, 0.3f, 0.0f, 3.0f, 0.0f, {"longest silence"}, "longest silence        3.00 s "},
      {"a gap of 1.9 s", 1.0f, 0.3f, 0.0f, 1.9f, 0.0f, {}, "longest silence        1.90 s "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> frames(2 * 4 * 44100);
    for (std::size_t i = 0; i < frames.size() / 2; ++i) {
      const double t = static_cast<double>(i) / 44100.0;
      const bool gap = t >= 0.5 && t < 0.5 + c.gapSeconds;
      const float sine = gap ? 0.0f : static_cast<float>(c.amplitude * std::sin(2.0 * 3.141592653589793 * 220.0 * t));
      frames[2 * i] = sine + c.offset;
      frames[2 * i + 1] = c.right * sine + c.offset;
    }
    if (c.sampleAt1000 != 0.0f) frames[1000] = c.sampleAt1000;
    const std::string path = (dir_ / "song.wav").string();
    std::string error;
    ASSERT_TRUE(WriteWavFile(path, frames.data(), static_cast<std::uint32_t>(frames.size() / 2), &error)) << error;
    Result r = RunCommand(std::string(EXEMUSIC_CHECK_TOOL) + " " + path);
    EXPECT_EQ(r.code, c.missed.empty() ? 0 : 1) << r.output;
    EXPECT_NE(r.output.find(c.expected), std::string::npos) << r.output;
    for (const char* bar : {"NaN or infinity", "sample peak", "integrated loudness", "DC offset", "longest silence"})
      EXPECT_EQ(Verdict(r.output, bar), std::count(c.missed.begin(), c.missed.end(), bar) ? "MISSED" : "ok")
          << bar << "\n" << r.output;
  }
}

// Sections of a known song: silence; a tone in each band at its own level; a 1 kHz tone at
// 0.1 in both lanes (-20 LUFS, crest 3 dB); and a low end in anti-phase under an in-phase
// 1 kHz tone of the same power. Each row of the report is read back and compared.
TEST_F(CheckTool, SectionReportMeasuresEachSection) {
  constexpr double kTwoPi = 2.0 * 3.141592653589793;
  const struct {
    double hz, amplitude;
  } perBand[] = {{35, 0.2}, {120, 0.1}, {700, 0.05}, {3500, 0.025}, {10000, 0.0125}};
  std::vector<float> frames(2 * 12 * 44100);
  for (std::size_t i = 0; i < frames.size() / 2; ++i) {
    const double t = static_cast<double>(i) / 44100.0;
    double l = 0.0, r = 0.0;
    if (t >= 2.0 && t < 5.0) {
      for (const auto& b : perBand) l += b.amplitude * std::sin(kTwoPi * b.hz * t);
      r = l;
    } else if (t >= 5.0 && t < 8.0) {
      l = r = 0.1 * std::sin(kTwoPi * 1000.0 * t);
    } else if (t >= 8.0) {
      const double low = 0.1 * std::sin(kTwoPi * 80.0 * t), mid = 0.1 * std::sin(kTwoPi * 1000.0 * t);
      l = mid + low;
      r = mid - low;
    }
    frames[2 * i] = static_cast<float>(l);
    frames[2 * i + 1] = static_cast<float>(r);
  }
  const std::string wav = (dir_ / "sections.wav").string(), png = (dir_ / "sections.png").string();
  std::string error;
  ASSERT_TRUE(WriteWavFile(wav, frames.data(), static_cast<std::uint32_t>(frames.size() / 2), &error)) << error;
  Result r = RunCommand(std::string(EXEMUSIC_CHECK_TOOL) + " " + wav +
                        " --sections 0:silent,2:bands,5:tone,8:antiphase --picture " + png);
  ASSERT_EQ(r.code, 1) << r.output;  // the silent start is a missed bar, the report comes all the same
  auto row = [&](const std::string& name) {
    std::vector<std::string> words;
    std::istringstream in(r.output.substr(r.output.find("\n" + name + " ") + 1));
    std::string line, w;
    std::getline(in, line);
    std::istringstream fields(line);
    while (fields >> w) words.push_back(w);
    return words;  // name, from, LUFS, crest, five bands, correlation, below 150 Hz
  };
  const std::vector<std::string> silent = row("silent"), bands = row("bands"), tone = row("tone"), anti = row("antiphase");
  ASSERT_EQ(silent.size(), 11u) << r.output;
  EXPECT_EQ(silent[2], "-inf");
  EXPECT_EQ(silent[3], "-");
  EXPECT_EQ(silent[6], "-inf");
  // each band reads its own tone: amplitude a is 20 log10(a) - 3.01 dB
  const double expected[5] = {-17.0, -23.0, -29.0, -35.1, -41.1};
  for (int b = 0; b < 5; ++b) EXPECT_NEAR(std::stod(bands[4 + b]), expected[b], 0.25) << "band " << b << "\n" << r.output;
  EXPECT_NEAR(std::stod(tone[2]), -20.0, 0.15) << r.output;
  EXPECT_NEAR(std::stod(tone[3]), 3.0, 0.1) << r.output;
  EXPECT_NEAR(std::stod(anti[9]), 0.0, 0.05) << r.output;
  EXPECT_NEAR(std::stod(anti[10]), -1.0, 0.05) << r.output;
  EXPECT_NEAR(std::stod(tone[10]), 1.0, 0.01) << r.output;

  std::ifstream picture(png, std::ios::binary);
  char signature[8] = {};
  picture.read(signature, 8);
  EXPECT_EQ(std::string(signature + 1, 3), "PNG");
  EXPECT_GT(fs::file_size(png), 4000u);
}

// Queries, and the errors of the options: each names what is wrong.
TEST_F(CheckTool, QueriesAndTheirErrors) {
  std::vector<float> frames(2 * 3 * 44100);
  for (std::size_t i = 0; i < frames.size() / 2; ++i)
    frames[2 * i] = frames[2 * i + 1] = static_cast<float>(0.1 * std::sin(2.0 * 3.141592653589793 * 10.0 * static_cast<double>(i) / 44100.0));
  const std::string wav = (dir_ / "low.wav").string(), query = (dir_ / "q.txt").string();
  std::string error;
  ASSERT_TRUE(WriteWavFile(wav, frames.data(), static_cast<std::uint32_t>(frames.size() / 2), &error)) << error;
  std::ofstream(query) << "# a 10 Hz tone\nmaxlevel below20 0 20 0.5 3\nlevel above20 20 0 0.5 3\ncorr c 0 150 0 3\n";
  Result ok = RunCommand(std::string(EXEMUSIC_CHECK_TOOL) + " " + wav + " --query " + query);
  EXPECT_NE(ok.output.find("= below20 -23.0"), std::string::npos) << ok.output;
  EXPECT_NE(ok.output.find("= c 1.000"), std::string::npos) << ok.output;
  // an octave under the high-pass edge: the eighth-order slope takes 48.2 dB
  const double above = std::stod(ok.output.substr(ok.output.find("= above20 ") + 10));
  EXPECT_NEAR(above, -23.0 - 48.2, 0.2) << ok.output;

  std::ofstream(query) << "level x 0 20 3\n";
  const struct {
    std::string args, expected;
  } errors[] = {
      {" --query " + query, "q.txt:1: expected"},
      {" --sections 0:a,0:b", "'0:b' does not start after"},
      {" --sections intro", "'intro' is not SECONDS:NAME"},
      {" --picture x.png", "--picture needs --sections"},
      {" --sections 0:a --picture /nonexistent/x.png", "/nonexistent/x.png: cannot create"},
  };
  for (const auto& e : errors) {
    Result r = RunCommand(std::string(EXEMUSIC_CHECK_TOOL) + " " + wav + e.args);
    EXPECT_EQ(r.code, 2) << e.args << "\n" << r.output;
    EXPECT_NE(r.output.find(e.expected), std::string::npos) << e.args << "\n" << r.output;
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
  // The marks line ends with a newline when playback stops.
  auto playbackEnded = [&player](int withinMs) {
    for (int waited = 0;; waited += 50) {
      const auto playPos = player.screen().find("PlayPos: ");
      if (playPos != std::string::npos && player.screen().find('\n', playPos) != std::string::npos) return true;
      if (waited >= withinMs) return false;
      player.Pump(50);
    }
  };
  player.Pump(11000);  // the ten-second head start
  // Keys whose escape sequences start with the Esc byte: an arrow key and F1 go on playing.
  ASSERT_TRUE(player.Type("\x1b[A"));
  ASSERT_TRUE(player.Type("\x1bOP"));
  ASSERT_FALSE(playbackEnded(3500)) << "an arrow key or F1 stopped playback: " << player.screen();
  // Esc stops playback at the next poll, long before the song's 70 marks.
  ASSERT_TRUE(player.Type("\x1b"));
  ASSERT_TRUE(refused.Type("\x1b"));
  ASSERT_TRUE(playbackEnded(1500)) << "Esc did not stop playback: " << player.screen();
  // After Esc a player still waits for its render to finish, then writes the file.
  int status = 0, refusedStatus = 0;
  ASSERT_TRUE(player.WaitExit(180000, &status)) << player.screen();
  ASSERT_TRUE(refused.WaitExit(180000, &refusedStatus)) << refused.screen();
  ASSERT_TRUE(WIFEXITED(status)) << player.screen();
  EXPECT_EQ(WEXITSTATUS(status), 0) << player.screen();
  const auto playPos = player.screen().find("PlayPos: ");
  ASSERT_NE(playPos, std::string::npos) << player.screen();
  const std::string marks = player.screen().substr(playPos + 9, player.screen().find('\n', playPos) - playPos - 9);
  // About 4.5 s of playback, at most 7.5: one mark every seventieth of the song, so for
  // Lanterns (235 s) one mark, maybe two, and for the sanitizer build's short placeholder
  // still well short of the whole song's 70.
  const auto count = std::count(marks.begin(), marks.end(), '#');
  const double songSeconds = RenderedFrames(ReadSequenceHeader(EmbeddedSong().sequence)) / 44100.0;
  EXPECT_GE(count, 1) << player.screen();
  EXPECT_LE(count, static_cast<long>(70 * 7.5 / songSeconds) + 1) << player.screen();
  EXPECT_LT(count, 70) << player.screen();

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
