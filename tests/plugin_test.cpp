// The LV2 plugin, loaded from the build tree by a lilv host as a DAW loads it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "platform/files.h"
#include "plugin_host.h"
#include "process_util.h"
#include "realtime_watch.h"
#include "test_util.h"
#include "tools/patchlang/compiler.h"
#include "tools/songkit/patch_builder.h"

namespace exemusic::test {
namespace {

const std::string kPlaceholder = std::string(EXEMUSIC_SOURCE_DIR) + "/songs/placeholder";
constexpr std::uint64_t kLoadRun = 128;  // the first run, which only picks the song

struct Note {
  std::uint32_t tick;   // in blocks of 128 samples
  int note;
  int velocity;         // 0: note-off; a controller's value
  int controller = -1;  // >= 0: a controller change instead of a note
  int channel = 0;
};

// A chord, a note struck inside it, releases, and a late note with its release tail.
const std::vector<Note> kTune = {{0, 60, 90}, {0, 64, 90}, {0, 67, 80}, {40, 72, 100}, {150, 60, 0},
                                 {150, 64, 0}, {150, 67, 0}, {210, 72, 0}, {260, 55, 70}, {330, 55, 0}};
constexpr std::uint32_t kTuneBlocks = 420;

// A keyboard whose level follows the velocity and controller 7 (0, silence, until the
// tune sets it), a bell on channel 1 with its own controller 7, under a tremolo whose
// rate follows the tempo.
const char* kKeysPatch =
    "template key {\n"
    "  env = Envelope(attack: 0.02, decay: 0.2, sustain: 0.6, release: 0.3, gain: 0.25)\n"
    "  osc = SuperOscillator(fm: 0, phase: 0, shape: 1, coarse: 0, fine: 0, amplitude: 1) { waveform: saw, keytrack }\n"
    "  level = Multiply(env, VoiceParam(1) { field: velocity })\n"
    "  out = VoiceOut(signal: Multiply(osc, Controller(1) { controller: 7, channel: 0 }), amplitude: level,\n"
    "                 alive: IsActive(env))\n"
    "}\n"
    "template bell {\n"
    "  env = Envelope(attack: 0.01, decay: 0.3, sustain: 0.4, release: 0.2, gain: 0.2)\n"
    "  osc = SuperOscillator(fm: 0, phase: 0, shape: 0.5, coarse: 0, fine: 0, amplitude: 1) { waveform: sine, keytrack }\n"
    "  out = VoiceOut(signal: Multiply(osc, Controller(1) { controller: 7, channel: 1 }), amplitude: env,\n"
    "                 alive: IsActive(env))\n"
    "}\n"
    "channel 0 {\n"
    "  keys = VoiceManager(template: key, transpose: 0, glide: 0, arpStep: 0)\n"
    "}\n"
    "channel 1 {\n"
    "  bells = VoiceManager(template: bell, transpose: 0, glide: 0, arpStep: 0)\n"
    "}\n"
    "tremolo = Oscillator(rate: 0.5, phase: 0, shape: 1, amplitude: 0.3) { waveform: sine, bipolar, tempoSync }\n"
    "root = Multiply(Sum(channels), Sum(1, tremolo))\n";
std::vector<Note> KeysTune() {
  std::vector<Note> tune = {{0, 0, 100, 7},     {120, 0, 40, 7},      {300, 0, 90, 7},     {0, 0, 120, 7, 1},
                           {30, 79, 100, -1, 1}, {100, 79, 0, -1, 1}, {180, 0, 30, 7, 1}, {200, 84, 90, -1, 1},
                           {280, 84, 0, -1, 1}};
  tune.insert(tune.end(), kTune.begin(), kTune.end());
  return tune;
}

std::string WriteKeysPatch() {
  const std::string path = TempDir("plugin-keys") + "/keys.patch";
  std::ofstream(path) << kKeysPatch;
  return path;
}

void Send(PluginHost& host, std::uint64_t frame, const Note& n) {
  const auto status = [&n](int kind) { return static_cast<std::uint8_t>(kind | n.channel); };
  if (n.controller >= 0) {
    host.Midi(frame, status(0xB0), static_cast<std::uint8_t>(n.controller), static_cast<std::uint8_t>(n.velocity));
  } else {
    host.Midi(frame, status(n.velocity ? 0x90 : 0x80), static_cast<std::uint8_t>(n.note),
              static_cast<std::uint8_t>(n.velocity));
  }
}

std::vector<float> RenderWithPlugin(PluginHost& host, const std::string& song, const std::vector<Note>& notes,
                                    std::uint64_t framesPerTick, int offset,
                                    const std::function<std::uint32_t(std::uint64_t)>& runs) {
  host.SetSong(0, song);
  host.Render(kLoadRun);
  host.Tempo(kLoadRun, 100.0f);  // the score's tempo
  for (const Note& n : notes) Send(host, kLoadRun + n.tick * framesPerTick + offset, n);
  return host.Render(std::uint64_t{kTuneBlocks} * 128, runs);
}

std::uint32_t Fixed(std::uint32_t size, std::uint64_t left) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(size, left)); }

// The same notes as a score, rendered by exemusic-render.
std::vector<float> RenderScore(const std::string& patchPath, const std::vector<Note>& notes, const std::string& dir) {
  patchlang::CompiledPatch patch;
  std::string error;
  EXPECT_TRUE(patchlang::CompilePatchFile(patchPath, &patch, &error)) << error;
  SequenceBuilder score(100.0f, kTuneBlocks * 128, 128);
  for (const Note& n : notes) {
    if (n.controller >= 0) score.Control(n.channel, n.controller, n.tick, n.velocity);
    else if (n.velocity) score.NoteOn(n.channel, n.tick, n.note, n.velocity);
    else score.NoteOff(n.channel, n.tick, n.note);
  }
  const std::vector<std::uint8_t> sequence = score.Build();
  std::ofstream(dir + "/song.img", std::ios::binary)
      .write(reinterpret_cast<const char*>(patch.image.data()), static_cast<std::streamsize>(patch.image.size() * 2));
  std::ofstream(dir + "/song.seq", std::ios::binary)
      .write(reinterpret_cast<const char*>(sequence.data()), static_cast<std::streamsize>(sequence.size()));
  const CommandResult r = RunCommand(std::string(EXEMUSIC_RENDER) + " --no-speech --raw --image " + dir +
                                     "/song.img --sequence " + dir + "/song.seq --header " +
                                     patchlang::HeaderText(patch.header) + " -o " + dir + "/out.f32");
  EXPECT_EQ(r.code, 0) << r.output;
  std::string bytes, why;
  EXPECT_TRUE(ReadWholeFile(dir + "/out.f32", &bytes, &why)) << why;
  std::vector<float> frames(bytes.size() / sizeof(float));
  std::memcpy(frames.data(), bytes.data(), frames.size() * sizeof(float));
  return frames;
}

double Peak(const std::vector<float>& frames) {
  double peak = 0;
  for (float v : frames) peak = std::max(peak, std::fabs(static_cast<double>(v)));
  return peak;
}

// Notes, controllers and the tempo from the host, on the score's block starts, give the
// bits of the same score in exemusic-render.
TEST(Plugin, PlaysHostEventsAsTheRendererPlaysTheSameScore) {
  const std::string keys = WriteKeysPatch();
  const struct {
    std::string song, patch;
    std::vector<Note> tune;
  } cases[] = {{kPlaceholder, kPlaceholder + "/song.patch", kTune}, {keys, keys, KeysTune()}};
  for (const auto& c : cases) {
    PluginHost host(44100);
    ASSERT_TRUE(host.ok()) << host.log();
    const std::vector<float> played =
        RenderWithPlugin(host, c.song, c.tune, 128, 0, [](std::uint64_t left) { return Fixed(200, left); });
    const std::vector<float> scored = RenderScore(c.patch, c.tune, TempDir("plugin-score"));
    ASSERT_EQ(played.size(), scored.size());
    EXPECT_GT(Peak(played), 0.05) << host.log();
    std::size_t firstDifference = 0;
    while (firstDifference < played.size() && std::memcmp(&played[firstDifference], &scored[firstDifference], 4) == 0)
      ++firstDifference;
    EXPECT_EQ(firstDifference, played.size()) << c.song << ": first differing frame " << firstDifference / 2;
    EXPECT_NE(host.log().find("playing " + c.song), std::string::npos) << host.log();
    EXPECT_EQ(host.RealtimeBreaches(), "") << c.song;
  }
}

// Notes off the 16-sample grid take effect at the next control period, whatever runs the
// host cuts its time into: every table entry gives the bits of notes placed on the grid.
// However short or long its runs, run() neither allocates, locks, waits nor touches a file.
TEST(Plugin, OutputDoesNotDependOnTheHostsRunSizes) {
  const int offGridBy = 5;  // frames before a control period start: the note waits for it
  PluginHost reference(44100);
  ASSERT_TRUE(reference.ok());
  const std::string keys = WriteKeysPatch();
  const std::vector<float> expected =
      RenderWithPlugin(reference, keys, KeysTune(), 128, 16, [](std::uint64_t left) { return Fixed(128, left); });
  ASSERT_GT(Peak(expected), 0.05);

  std::mt19937 random(20261213);
  const std::vector<std::pair<std::string, std::function<std::uint32_t(std::uint64_t)>>> runs = {
      {"1", [](std::uint64_t) { return 1u; }},
      {"17", [](std::uint64_t left) { return Fixed(17, left); }},
      {"128", [](std::uint64_t left) { return Fixed(128, left); }},
      {"1000", [](std::uint64_t left) { return Fixed(1000, left); }},
      {"4096", [](std::uint64_t left) { return Fixed(4096, left); }},
      {"random", [&random](std::uint64_t left) { return Fixed(1 + random() % 3000, left); }},
  };
  for (const auto& [name, sizes] : runs) {
    PluginHost host(44100);
    ASSERT_TRUE(host.ok());
    const std::vector<float> played = RenderWithPlugin(host, keys, KeysTune(), 128, 16 - offGridBy, sizes);
    EXPECT_TRUE(played == expected) << "runs of " << name;
    EXPECT_EQ(host.RealtimeBreaches(), "") << "runs of " << name;
    host.Deactivate();
    EXPECT_EQ(host.log().find("allocator"), std::string::npos) << host.log();
  }
}

// A held note's fundamental from the rising crossings of half its amplitude (0.25) in its
// last half second; the level sits on the steep part of the wave, clear of the resampler's
// ripple.
double Fundamental(const std::vector<float>& frames, double rate) {
  constexpr float kLevel = 0.25f;
  const std::vector<float> left = Lane(frames, 0);
  double first = -1, last = -1;
  int crossings = 0;
  for (std::size_t i = left.size() - static_cast<std::size_t>(rate / 2); i + 1 < left.size(); ++i) {
    if (left[i] < kLevel && left[i + 1] >= kLevel) {
      const double at = static_cast<double>(i) + (left[i] - kLevel) / (left[i] - left[i + 1]);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  return crossings > 1 ? (crossings - 1) * rate / (last - first) : 0.0;
}

TEST(Plugin, ResamplesToTheHostRateKeepingThePitch) {
  const std::string dir = TempDir("plugin-pitch");
  const std::string patch = dir + "/sine.patch";
  std::ofstream(patch) << "template tone {\n"
                          "  osc = SuperOscillator(fm: 0, phase: 0, shape: 0.5, coarse: 0, fine: 0, amplitude: 0.5)\n"
                          "          { waveform: sine, keytrack }\n"
                          "  out = VoiceOut(signal: osc, amplitude: 1, alive: 1)\n"
                          "}\n"
                          "channel 0 {\n"
                          "  tones = VoiceManager(template: tone, transpose: 0, glide: 0, arpStep: 0)\n"
                          "}\n"
                          "root = Multiply(Sum(channels), 1)\n";
  double fundamental[2];
  const double rates[2] = {44100, 48000};
  std::vector<float> held[2];
  for (int k = 0; k < 2; ++k) {
    PluginHost host(rates[k]);
    ASSERT_TRUE(host.ok());
    host.SetSong(0, patch);
    host.Render(kLoadRun);
    host.Midi(kLoadRun + 1000, 0x90, 69, 100);
    held[k] = host.Render(static_cast<std::uint64_t>(rates[k]));
    fundamental[k] = Fundamental(held[k], rates[k]);
    if (k == 1) {
      EXPECT_NE(host.log().find("resampled to 48000 Hz"), std::string::npos) << host.log();
    }
    EXPECT_EQ(host.RealtimeBreaches(), "") << rates[k] << " Hz";
  }
  // Resampled, the output still does not depend on the host's run sizes.
  PluginHost cut(48000);
  ASSERT_TRUE(cut.ok());
  cut.SetSong(0, patch);
  cut.Render(kLoadRun);
  cut.Midi(kLoadRun + 1000, 0x90, 69, 100);
  std::mt19937 random(7);
  EXPECT_TRUE(cut.Render(48000, [&](std::uint64_t left) { return Fixed(1 + random() % 700, left); }) == held[1]);
  EXPECT_EQ(cut.RealtimeBreaches(), "");
  EXPECT_NEAR(fundamental[0], 440.0, 0.5);
  EXPECT_LT(std::fabs(1200.0 * std::log2(fundamental[1] / fundamental[0])), 1.0)
      << fundamental[1] << " Hz at 48000 against " << fundamental[0] << " Hz at 44100";
}

TEST(Plugin, RestoredStatePlaysTheSameSong) {
  PluginHost saved(44100);
  ASSERT_TRUE(saved.ok());
  const std::vector<float> expected =
      RenderWithPlugin(saved, kPlaceholder, kTune, 128, 0, [](std::uint64_t left) { return Fixed(512, left); });
  LilvState* state = saved.SaveState(TempDir("plugin-state"));
  ASSERT_NE(state, nullptr);

  PluginHost restored(44100);
  ASSERT_TRUE(restored.ok());
  restored.RestoreState(state);
  lilv_state_free(state);
  // The song is there from the first run on: no load run is needed.
  for (const Note& n : kTune)
    restored.Midi(n.tick * 128, n.velocity ? 0x90 : 0x80, static_cast<std::uint8_t>(n.note),
                  static_cast<std::uint8_t>(n.velocity));
  EXPECT_TRUE(restored.Render(std::uint64_t{kTuneBlocks} * 128) == expected) << restored.log();
  EXPECT_NE(restored.log().find("playing " + kPlaceholder), std::string::npos) << restored.log();
  EXPECT_EQ(restored.RealtimeBreaches(), "");
}

TEST(Plugin, ABrokenSongIsLoggedAndThePreviousOneKeepsPlaying) {
  const std::string dir = TempDir("plugin-broken");
  const std::string broken = dir + "/broken.patch";
  std::ofstream(broken) << "root = Sum(channels)\nwobble = Nonsense(1)\n";
  PluginHost plain(44100), interrupted(44100);
  ASSERT_TRUE(plain.ok() && interrupted.ok());
  interrupted.SetSong(kLoadRun + 40 * 128 + 3, broken);
  const auto runs = [](std::uint64_t left) { return Fixed(300, left); };
  const std::vector<float> expected = RenderWithPlugin(plain, kPlaceholder, kTune, 128, 0, runs);
  EXPECT_TRUE(RenderWithPlugin(interrupted, kPlaceholder, kTune, 128, 0, runs) == expected);
  EXPECT_NE(interrupted.log().find(broken + ":2:10: unknown node type"), std::string::npos) << interrupted.log();
  EXPECT_NE(interrupted.log().find("the previous song keeps playing"), std::string::npos);
  EXPECT_EQ(interrupted.RealtimeBreaches(), "");

  // Before any song: silence, and the same message.
  PluginHost fresh(44100);
  ASSERT_TRUE(fresh.ok());
  fresh.SetSong(0, dir + "/missing");
  fresh.Midi(10, 0x90, 60, 100);
  EXPECT_EQ(Peak(fresh.Render(4096)), 0.0);
  EXPECT_NE(fresh.log().find(dir + "/missing:"), std::string::npos) << fresh.log();
  // A path longer than any file name: refused, and said by the worker, not the audio thread.
  fresh.SetSong(fresh.Position(), "/" + std::string(5000, 'a'));
  fresh.Render(128);
  EXPECT_NE(fresh.log().find("the song must be a path of at most 4095 bytes"), std::string::npos) << fresh.log();
  EXPECT_EQ(fresh.RealtimeBreaches(), "");

  // A song that would read a file outside its folder, refused by the same loader.
  std::ofstream(dir + "/secret.txt") << "the words of the person who plays the song";
  std::filesystem::create_directories(dir + "/reaching");
  std::ofstream(dir + "/reaching/song.patch") << "template t { out = VoiceOut(1, 1, 1) }\n"
                                                  "channel 0 { m = VoiceManager(t, 0, 0, 0) }\n"
                                                  "root = Multiply(Sum(channels), 0.5)\n"
                                                  "x = Speech() { textFile: \"../secret.txt\" }\n";
  PluginHost reaching(44100);
  ASSERT_TRUE(reaching.ok());
  reaching.SetSong(0, dir + "/reaching/song.patch");
  reaching.Render(kLoadRun);
  reaching.Midi(kLoadRun + 10, 0x90, 60, 100);  // a note that would sound if the song loaded
  EXPECT_EQ(Peak(reaching.Render(4096)), 0.0);
  EXPECT_NE(reaching.log().find("'../secret.txt' climbs out of the song's folder"), std::string::npos)
      << reaching.log();
}

// A worker queue with no room for freeing the song a new one replaces: the replaced song
// waits for a later run, and the audio thread does not log about it.
TEST(Plugin, AFullWorkerQueueLeavesTheReplacedSongForALaterRun) {
  PluginHost host(44100);
  ASSERT_TRUE(host.ok());
  host.SetSong(0, kPlaceholder);
  host.Render(kLoadRun);
  const std::string keys = WriteKeysPatch();
  host.LimitWork(1);  // the load, not the freeing
  host.SetSong(kLoadRun, keys);
  host.Render(1024);
  EXPECT_GT(host.RefusedWork(), 0u);
  const unsigned accepted = host.AcceptedWork();
  host.LimitWork(-1);
  host.Render(128);
  EXPECT_EQ(host.AcceptedWork(), accepted + 1);  // the replaced song, handed to the worker at last
  host.Render(128);
  EXPECT_EQ(host.AcceptedWork(), accepted + 1);  // and only once
  EXPECT_NE(host.log().find("playing " + keys), std::string::npos) << host.log();
  EXPECT_EQ(host.RealtimeBreaches(), "") << host.log();
}

// The watch the tests above rely on sees what a library the host loads calls, as it sees
// the plugin.
TEST(Plugin, TheHostSeesForbiddenCallsOnItsAudioThread) {
  if (!realtime::Available()) GTEST_SKIP() << "the sanitizers replace the functions the watch counts";
  realtime::Clear();
  realtime::Watch(true);
  LilvWorld* world = lilv_world_new();  // allocates inside liblilv
  lilv_world_free(world);
  std::mutex mutex;
  mutex.lock();
  mutex.unlock();
  std::FILE* file = std::fopen("/dev/null", "r");
  realtime::Watch(false);
  if (file) std::fclose(file);
  std::string seen;
  for (int i = 0; i < realtime::FunctionCount(); ++i)
    if (realtime::Calls(i) > 0) seen += std::string(realtime::FunctionName(i)) + " ";
  realtime::Clear();
  EXPECT_NE(seen.find("malloc "), std::string::npos) << seen;
  EXPECT_NE(seen.find("pthread_mutex_lock "), std::string::npos) << seen;
  EXPECT_NE(seen.find("fopen"), std::string::npos) << seen;
}

}  // namespace
}  // namespace exemusic::test
