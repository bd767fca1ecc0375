// The song loader: a folder to a checked song, its settings file, and the rule that a
// song reads only its own files (and the instrument library's, for includes).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "data/song_data.h"
#include "engine/song.h"
#include "process_util.h"
#include "test_util.h"
#include "tools/patchlang/wav_gsm.h"
#include "tools/score/midi_file.h"
#include "tools/songfolder/song_folder.h"

namespace exemusic {
namespace {

namespace fs = std::filesystem;

void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Three notes at 100 beats per minute in 3/4 time.
std::string Score() {
  score::MidiFile f;
  score::MidiEvent signature;
  signature.status = 0xFF;
  signature.metaType = 0x58;
  signature.data = std::string("\x03\x02\x18\x08", 4);
  f.tracks = {{score::TempoEvent(0, 600000), signature, score::ChannelEvent(0, 0x90, 60, 100),
               score::ChannelEvent(480, 0x80, 60, 0), score::ChannelEvent(480, 0x90, 64, 100),
               score::ChannelEvent(960, 0x80, 64, 0)}};
  return score::WriteMidiFile(f);
}

// A 16-bit mono WAV file of `frames` samples at 11025 Hz.
std::string Wav(std::uint32_t frames) {
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  return "RIFF" + u32(36 + frames * 2) + "WAVEfmt " + u32(16) + std::string("\x01\x00\x01\x00", 4) + u32(11025) +
         u32(22050) + std::string("\x02\x00\x10\x00", 4) + "data" + u32(frames * 2) + std::string(frames * 2, '\x10');
}

const char* kPatch = "template t { out = VoiceOut(1, 1, 0) }\n"
                     "channel 0 { m = VoiceManager(t, 0, 0, 0) }\n"
                     "root = Multiply(Sum(channels), 0.5)\n";

// songs/mine, the song; songs/library, the instrument library; secret.* beside songs/,
// files of the person who plays the song.
class SongFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::TempDir("exemusic-song-folder");
    song_ = root_ / "songs" / "mine";
    WriteText(song_ / "song.patch", kPatch);
    WriteText(song_ / "score.mid", Score());
    WriteText(song_ / "words.txt", "hello");
    WriteText(song_ / "parts" / "voice.patch", "const LOUD = 0.9\n");
    WriteText(song_ / "tone.wav", Wav(400));
    WriteText(root_ / "songs" / "library" / "kit.patch", "include \"shared.patch\"\n");
    WriteText(root_ / "songs" / "library" / "shared.patch", "const KIT = 0.5\n");
    WriteText(root_ / "secret.txt", "the words of someone else");
    WriteText(root_ / "secret.patch", "const SECRET = 1\n");
    WriteText(root_ / "secret.wav", Wav(400));
    WriteText(root_ / "secret.mid", Score());
  }
  void TearDown() override { fs::remove_all(root_); }

  bool Load(LoadedSong* song, std::string* error, const std::string& path = "") {
    return LoadSongFolder(path.empty() ? song_.string() : path, SongLoadOptions{}, song, error);
  }
  std::string LoadError() {
    LoadedSong song;
    std::string error;
    EXPECT_FALSE(Load(&song, &error)) << "loaded although it should not";
    return error;
  }

  fs::path root_, song_;
};

TEST_F(SongFolder, LoadsTheSongWithItsSettingsAndListsEveryFileRead) {
  WriteText(song_ / "song.settings", "# the settings\nlength = 2 bars   # six beats of 3/4\n\nblockSize = 64\n");
  WriteText(song_ / "song.patch", "include \"parts/voice.patch\"\n" + std::string(kPatch) +
                                      "speech = Speech() { textFile: \"words.txt\" }\nsample 0 \"tone.wav\"\n");
  LoadedSong song;
  std::string error;
  ASSERT_TRUE(Load(&song, &error)) << error;
  const SongData view = song.View();
  const SequenceHeader h = ReadSequenceHeader(view.sequence);
  EXPECT_EQ(h.totalSamples, 6u * 26460);
  EXPECT_EQ(h.blockSize, 64u);
  EXPECT_EQ(h.tempo, 100.0f);
  std::vector<std::string> names;
  for (const std::string& f : song.files) names.push_back(fs::path(f).lexically_relative(fs::canonical(song_)).string());
  EXPECT_EQ(names, (std::vector<std::string>{"song.settings", "song.patch", "parts/voice.patch", "words.txt",
                                             "tone.wav", "score.mid"}));
}

// Each length unit against the score above (100 beats per minute, 3/4).
TEST_F(SongFolder, LengthsInEveryUnit) {
  struct Case {
    const char* length;
    std::uint32_t samples;
  } cases[] = {
      {"", 2 * 26460 + 88200},  // the last event plus two seconds
      {"length = 1000 samples", 1000},
      {"length = 1.5 seconds", 66150},
      {"length = 20 beats", 529200},
      {"length = 0.5 beats", 13230},
      {"length = 3 bars", 9 * 26460},
  };
  for (const Case& c : cases) {
    WriteText(song_ / "song.settings", std::string(c.length) + "\n");
    LoadedSong song;
    std::string error;
    ASSERT_TRUE(Load(&song, &error)) << c.length << ": " << error;
    EXPECT_EQ(ReadSequenceHeader(song.View().sequence).totalSamples, c.samples) << c.length;
  }
}

TEST_F(SongFolder, BadSettingsAreNamedByLineAndColumn) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"length = 20\n", "song.settings:1:10: the length needs a unit"},
      {"length = twenty beats\n", "song.settings:1:10: the length 'twenty beats' does not start with a number"},
      {"length = 1.5 samples\n", "song.settings:1:10: a length in samples is a whole number"},
      {"\n  tempo = 120\n", "song.settings:2:3: unknown setting 'tempo'"},
      {"length = 3 bars\nlength = 4 bars\n", "song.settings:2:1: 'length' is set twice (first on line 1)"},
      {"just words\n", "song.settings:1:1: expected 'name = value'"},
      {"blockSize = 0\n", "song.settings:1:13: the block size is a whole number of samples from 1 to 65536"},
      {"score =\n", "song.settings:1:7: 'score' has no value"},
      {"score = other.mid\n", "other.mid: cannot read the score (cannot open: No such file or directory)"},
  };
  for (const Case& c : cases) {
    WriteText(song_ / "song.settings", c.text);
    const std::string error = LoadError();
    EXPECT_NE(error.find(c.message), std::string::npos) << c.text << "\n" << error;
  }
}

TEST_F(SongFolder, BrokenPartsGiveTheirPlace) {
  WriteText(song_ / "song.patch", "root = Sum(\n");
  EXPECT_NE(LoadError().find("song.patch:2:1: "), std::string::npos);
  WriteText(song_ / "song.patch", kPatch);
  fs::remove(song_ / "score.mid");
  EXPECT_NE(LoadError().find("score.mid: cannot read the score"), std::string::npos);
  WriteText(song_ / "score.mid", "MThd");
  EXPECT_NE(LoadError().find("score.mid: byte "), std::string::npos);
  LoadedSong song;
  std::string error;
  EXPECT_FALSE(LoadSongFolder((song_ / "nothing").string(), {}, &song, &error));
  EXPECT_EQ(error, (song_ / "nothing").string() + ": no such folder");
}

// A .patch given alone: its folder is the song's; without a score it plays silence.
TEST_F(SongFolder, APatchAloneIsASongOfItsFolder) {
  const fs::path alone = root_ / "alone";
  WriteText(alone / "lead.patch", "include \"voice.patch\"\n" + std::string(kPatch));
  WriteText(alone / "voice.patch", "const X = 1\n");
  LoadedSong song;
  std::string error;
  ASSERT_TRUE(Load(&song, &error, (alone / "lead.patch").string())) << error;
  EXPECT_EQ(ReadSequenceHeader(song.View().sequence).totalSamples, 88200u);
  EXPECT_EQ(song.files.size(), 2u);
}

// Every kind of file a song names, written in the way each is named, against the rule.
TEST_F(SongFolder, ASongReadsOnlyItsOwnFiles) {
  fs::create_symlink(root_, song_ / "parts" / "up");  // a folder link: names through it leave
  // How a name is written into the song, and where the error points.
  struct Kind {
    const char* name;
    void (*place)(const fs::path& song, const std::string& name);
    const char* at;      // file:line:col of the name
    const char* ext;     // of the secret file that the name tries to reach
    const char* inside;  // a file of the song of the same kind
  };
  const Kind kinds[] = {
      {"include", [](const fs::path& s, const std::string& n) {
         WriteText(s / "song.patch", std::string(kPatch) + "include \"" + n + "\"\n");
       }, "song.patch:4:9", "patch", "song.patch"},
      {"textFile", [](const fs::path& s, const std::string& n) {
         WriteText(s / "song.patch", std::string(kPatch) + "x = Speech() { textFile: \"" + n + "\" }\n");
       }, "song.patch:4:26", "txt", "words.txt"},
      {"text file", [](const fs::path& s, const std::string& n) {
         WriteText(s / "song.patch", std::string(kPatch) + "x = Speech()\ntext x file \"" + n + "\"\n");
       }, "song.patch:5:13", "txt", "words.txt"},
      {"sample", [](const fs::path& s, const std::string& n) {
         WriteText(s / "song.patch", std::string(kPatch) + "sample 0 \"" + n + "\"\n");
       }, "song.patch:4:10", "wav", "tone.wav"},
      {"score", [](const fs::path& s, const std::string& n) { WriteText(s / "song.settings", "score = " + n + "\n"); },
       "song.settings:1:9", "mid", "score.mid"},
      {"patch", [](const fs::path& s, const std::string& n) { WriteText(s / "song.settings", "patch = " + n + "\n"); },
       "song.settings:1:9", "patch", "song.patch"},
  };
  const std::string leaves = "climbs out of the song's folder with '..'; a song reads only the files inside the song's folder";
  const std::string link = "is a symbolic link, or goes through one, to a place outside the song's folder";
  for (const Kind& k : kinds) {
    const std::string ext = k.ext, inside = k.inside;
    fs::create_symlink(root_ / ("secret." + ext), song_ / ("out." + ext));
    fs::create_symlink(inside, song_ / ("in." + ext));
    const bool include = std::string(k.name) == "include";
    struct Case {
      std::string name;
      std::string rule;  // empty: allowed; "-": refused as a file the song does not have
    } cases[] = {
        {(root_ / ("secret." + ext)).string(), "is an absolute path; a song names its files relative to its own folder"},
        {"../../secret." + ext, leaves},
        {"parts/../../../secret." + ext, leaves},
        {"out." + ext, link},
        {"parts/up/secret." + ext, link},
        {"in." + ext, ""},
        {"parts/../" + inside, ""},
        {"../mine/" + inside, ""},
        {"library/kit.patch", include ? "" : "-"},  // only an include reaches the library
    };
    for (const Case& c : cases) {
      fs::remove(song_ / "song.settings");
      WriteText(song_ / "song.patch", kPatch);
      k.place(song_, c.name);
      LoadedSong song;
      std::string error;
      const bool loaded = Load(&song, &error);
      const std::string what = std::string(k.name) + " \"" + c.name + "\"";
      if (c.rule.empty()) {
        EXPECT_TRUE(loaded) << what << ": " << error;
      } else if (c.rule == "-") {
        EXPECT_FALSE(loaded) << what;
        EXPECT_NE(error.find("No such file"), std::string::npos) << what << ": " << error;
      } else {
        EXPECT_FALSE(loaded) << what;
        EXPECT_NE(error.find(std::string(k.at) + ": '" + c.name + "' " + c.rule), std::string::npos)
            << what << ": " << error;
      }
    }
    fs::remove(song_ / ("out." + ext));
    fs::remove(song_ / ("in." + ext));
  }
  // The settings file itself, and a name with a zero byte that would end the path early.
  fs::remove(song_ / "song.settings");
  fs::create_symlink(root_ / "secret.txt", song_ / "song.settings");
  EXPECT_NE(LoadError().find("song.settings: 'song.settings' is a symbolic link"), std::string::npos);
  fs::remove(song_ / "song.settings");
  WriteText(song_ / "settings" / "short.settings", "length = 1000 samples\n");
  fs::create_symlink("settings/short.settings", song_ / "song.settings");  // a link that stays inside
  LoadedSong linked;
  std::string linkError;
  ASSERT_TRUE(Load(&linked, &linkError)) << linkError;
  EXPECT_EQ(ReadSequenceHeader(linked.View().sequence).totalSamples, 1000u);
  fs::remove(song_ / "song.settings");
  WriteText(song_ / "song.patch", std::string(kPatch) + "x = Speech() { textFile: \"words.txt\\x00../x\" }\n");
  EXPECT_NE(LoadError().find("song.patch:4:26: a file name cannot hold a zero byte"), std::string::npos);
}

// An instrument of the library names files of the library, and nothing of the song's
// or beyond.
TEST_F(SongFolder, LibraryFilesStayInTheLibrary) {
  const fs::path library = root_ / "songs" / "library";
  WriteText(song_ / "song.patch", std::string(kPatch) + "include \"library/kit.patch\"\n");
  WriteText(library / "kit.patch", "include \"../mine/parts/voice.patch\"\n");
  std::string error = LoadError();
  EXPECT_NE(error.find("kit.patch:1:9: '../mine/parts/voice.patch' climbs out of the instrument library's folder"),
            std::string::npos)
      << error;
  fs::create_symlink(root_ / "secret.patch", library / "linked.patch");  // a link out of the library
  WriteText(song_ / "song.patch", std::string(kPatch) + "include \"library/linked.patch\"\n");
  error = LoadError();
  EXPECT_NE(error.find("song.patch:4:9: 'library/linked.patch' is a symbolic link, or goes through one, to a place "
                       "outside the instrument library's folder"),
            std::string::npos)
      << error;
  WriteText(song_ / "song.patch", std::string(kPatch) + "include \"library/kit.patch\"\n");
  WriteText(library / "kit.patch", "include \"library/shared.patch\"\nsample 1 \"hit.wav\"\n");
  WriteText(library / "hit.wav", Wav(100));
  LoadedSong song;
  ASSERT_TRUE(Load(&song, &error)) << error;

  // Another library folder, and a library that is not there.
  const fs::path other = root_ / "kits";
  WriteText(other / "kit.patch", "const OTHER = 1\n");
  ASSERT_TRUE(LoadSongFolder(song_.string(), SongLoadOptions{other.string()}, &song, &error)) << error;
  fs::remove_all(other);
  EXPECT_FALSE(LoadSongFolder(song_.string(), SongLoadOptions{other.string()}, &song, &error));
  EXPECT_NE(error.find("song.patch:4:9: 'library/kit.patch' is in the instrument library, but there is no library "
                       "folder '" + other.string() + "'"),
            std::string::npos)
      << error;
}

// A patch compiled on its own is held to its own folder the same way.
TEST_F(SongFolder, APatchCompiledAloneReadsOnlyItsFolder) {
  WriteText(song_ / "song.patch", std::string(kPatch) + "x = Speech() { textFile: \"../../secret.txt\" }\n");
  patchlang::CompiledPatch patch;
  std::string error;
  EXPECT_FALSE(patchlang::CompilePatchFile((song_ / "song.patch").string(), &patch, &error));
  EXPECT_NE(error.find("song.patch:4:26: '../../secret.txt' climbs out of the song's folder"), std::string::npos)
      << error;
  const std::string text = std::string(kPatch) + "include \"" + (root_ / "secret.patch").string() + "\"\n";
  EXPECT_FALSE(patchlang::CompilePatchText(text, (song_ / "song.patch").string(), &patch, &error));
  EXPECT_NE(error.find("is an absolute path"), std::string::npos) << error;
}

// The tools as a user runs them on a folder: a good song renders, a bad one is named with
// exit code 2 and nothing is written.
TEST_F(SongFolder, ToolsTakeTheFolder) {
  const std::string render = std::string(EXEMUSIC_RENDER) + " " + song_.string() + " -o " + (root_ / "out.wav").string();
  WriteText(song_ / "song.settings", "length = 1000 samples\n");
  test::CommandResult good = test::RunCommand(render);
  ASSERT_EQ(good.code, 0) << good.output;
  EXPECT_EQ(fs::file_size(root_ / "out.wav"), 44u + 1000 * 8);
  fs::remove(root_ / "out.wav");
  test::CommandResult stats = test::RunCommand(std::string(EXEMUSIC_PATCH_TOOL) + " stats " + song_.string());
  ASSERT_EQ(stats.code, 0) << stats.output;
  EXPECT_NE(stats.output.find("VoiceManager"), std::string::npos) << stats.output;

  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string message;
  } cases[] = {
      {"a broken patch", [&] { WriteText(song_ / "song.patch", "root = Sum(nothing)\n"); },
       "song.patch:1:12: "},
      {"a missing score", [&] { fs::remove(song_ / "score.mid"); }, "score.mid: cannot read the score"},
      {"a bad setting", [&] { WriteText(song_ / "song.settings", "length = 3 fortnights\n"); },
       "song.settings:1:10: the length needs a unit"},
      {"a secret", [&] { WriteText(song_ / "song.settings", "score = ../../secret.mid\n"); },
       "song.settings:1:9: '../../secret.mid' climbs out"},
  };
  for (const Case& c : cases) {
    c.spoil();
    test::CommandResult bad = test::RunCommand(render);
    EXPECT_EQ(bad.code, 2) << c.what << ": " << bad.output;
    EXPECT_NE(bad.output.find(c.message), std::string::npos) << c.what << ": " << bad.output;
    EXPECT_FALSE(fs::exists(root_ / "out.wav")) << c.what;
    WriteText(song_ / "song.patch", kPatch);
    WriteText(song_ / "score.mid", Score());
    fs::remove(song_ / "song.settings");
  }
}

// Every program that takes a song loads it through the loader, so the rule holds in each:
// a song that reaches outside is refused with the place and the rule, exit code 2, and an
// output file already there keeps its bytes. (The live player and the plugin: their tests.)
TEST_F(SongFolder, EveryToolRefusesASongThatReadsOutside) {
  WriteText(song_ / "song.patch", std::string(kPatch) + "x = Speech() { textFile: \"../../secret.txt\" }\n");
  const std::string song = " " + song_.string(), out = (root_ / "out").string();
  const std::string patchTool = std::string(EXEMUSIC_PATCH_TOOL);
  // The build's loader, built before any test since the embedded song comes from it.
  const std::string embed = (fs::path(EXEMUSIC_RENDER).parent_path() / "data" / "exemusic-embed").string();
  const std::string commands[] = {
      std::string(EXEMUSIC_RENDER) + song + " -o " + out,
      embed + song + " -o " + out + " --depfile " + out,  // the build
      patchTool + " stats" + song + " -o " + out,
      patchTool + " dot" + song + " -o " + out,
      patchTool + " explain" + song + " -o " + out,
      patchTool + " compile" + song + "/song.patch --image " + out + " --header " + out,
  };
  for (const std::string& command : commands) {
    WriteText(out, "kept");
    const test::CommandResult r = test::RunCommand(command);
    EXPECT_EQ(r.code, 2) << command << "\n" << r.output;
    EXPECT_NE(r.output.find("song.patch:4:26: '../../secret.txt' climbs out of the song's folder with '..'; a song "
                            "reads only the files inside the song's folder"),
              std::string::npos)
        << command << "\n" << r.output;
    std::ifstream in(out, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept") << command;
  }
}

// FNV-1a over bytes, for the pinned songs below.
std::uint64_t Fnv1a(const void* bytes, std::size_t size, std::uint64_t hash = 14695981039346656037ull) {
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ static_cast<const unsigned char*>(bytes)[i]) * 1099511628211ull;
  return hash;
}

// The placeholder song, loaded from its folder, compiles to the image and the sequence it
// had before songs were held to their folders: the hashes are those of `exemusic-patch
// compile` and `exemusic-score import --length 529200` as built at c1c5c94, the commit
// before the loader, over the same files. (Lanterns: its thin render's hash, in
// soundness_test.cpp, and TheEmbeddedSongIsItsFolder below.)
TEST(SongFolderRepository, ThePlaceholderKeepsItsImageAndSequence) {
  const fs::path folder = fs::path(EXEMUSIC_SOURCE_DIR) / "songs" / "placeholder";
  LoadedSong song;
  std::string error;
  ASSERT_TRUE(LoadSongFolder(folder.string(), {}, &song, &error)) << error;
  const SongData view = song.View();
  EXPECT_EQ(view.imageWords, 132u);
  EXPECT_EQ(Fnv1a(view.image, view.imageWords * 2), 0x56becb67a9af30b6ull);
  EXPECT_EQ(view.sequenceBytes, 163u);
  EXPECT_EQ(Fnv1a(view.sequence, view.sequenceBytes), 0x9a94e5a48b26e389ull);
  EXPECT_EQ(patchlang::HeaderText(view.header), "113,129,129");
}

// The song in the repository, loaded from its folder, is the song built into the player.
TEST(SongFolderRepository, TheEmbeddedSongIsItsFolder) {
  const fs::path folder = fs::path(EXEMUSIC_GOLDEN_DIR) / ".." / ".." / "songs" / EmbeddedSongName();
  LoadedSong song;
  std::string error;
  ASSERT_TRUE(LoadSongFolder(folder.lexically_normal().string(), {}, &song, &error)) << error;
  const SongData a = song.View(), b = EmbeddedSong();
  ASSERT_EQ(a.imageWords, b.imageWords);
  EXPECT_TRUE(std::equal(a.image, a.image + a.imageWords, b.image));
  ASSERT_EQ(a.sequenceBytes, b.sequenceBytes);
  EXPECT_TRUE(std::equal(a.sequence, a.sequence + a.sequenceBytes, b.sequence));
  EXPECT_EQ(a.header.constantsStart, b.header.constantsStart);
  EXPECT_EQ(a.header.stereoConstantsStart, b.header.stereoConstantsStart);
  EXPECT_EQ(a.header.constantsEnd, b.header.constantsEnd);
}

}  // namespace
}  // namespace exemusic
