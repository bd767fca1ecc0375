#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "nodes/filters.h"
#include "test_util.h"
#include "tools/patchlang/compiler.h"
#include "tools/patchlang/decompiler.h"
#include "tools/patchlang/explain.h"
#include "tools/patchlang/image_model.h"
#include "tools/patchlang/units.h"
#include "tools/songfolder/song_paths.h"
#include "tools/songkit/patch_builder.h"

namespace exemusic::patchlang {
namespace {

// A voice whose inputs are given as text, to see what the compiler made of them.
std::string Voice(const std::string& env, const std::string& osc, const std::string& filter,
                  const std::string& manager = "transpose: 0, glide: 0, arpStep: 0") {
  return "template v {\n"
         "  env = Envelope(" + env + ")\n"
         "  osc = SuperOscillator(" + osc + ") { waveform: saw, keytrack }\n"
         "  f = Biquad(osc, " + filter + ")\n"
         "  out = VoiceOut(f, env, IsActive(env))\n"
         "}\n"
         "channel 0 { m = VoiceManager(template: v, " + manager + ") }\n"
         "root = Multiply(Sum(channels), 1)\n";
}
// Plain raw numbers with no units, so the only unit-bearing input in a case is the one that case
// substitutes.
const char* kEnv = "attack: 0, decay: 0, sustain: 1, release: 0, gain: 1";
// Six oscillator inputs; the third is the one the error test calls 'shape', and the fourth and
// fifth carry transpose and fine tuning in the unit cases.
const char* kOsc = "0, 0, 0.5, 0, 0, 1";
const char* kFilter = "0.7, 0.1, 0.75";

// The constant on input k of the node named `node`.
float InputValue(const std::string& text, const std::string& node, int k) {
  // A failed compile or analysis only records a failure and carries on. A missing node returns
  // NaN, so comparisons fail instead of indexing into nothing.
  CompiledPatch p;
  std::string error;
  EXPECT_TRUE(CompilePatchText(text, "units.patch", &p, &error)) << error;
  ImageModel m;
  EXPECT_TRUE(AnalyzeImage(p.image, p.header, &m, &error)) << error;
  // Without the source names the model's nodes would not carry names like "v.env", and the lookup
  // below would find nothing.
  UseSourceNames(m, p.names, p.templates);
  for (const auto& [w, n] : m.nodes)
    if (n.name == node) return m.ConstantValue(n.inputs[k], 0);
  ADD_FAILURE() << "no node " << node;
  return NAN;
}

// Each unit against the engine's forward map written out in textbook form (exp2 for
// FastExp2, whose error stays under 2e-5), and no neighbouring single landing closer
// through the engine's own map.
TEST(Units, ValuesLandOnTheClosestRawValueOfTheirInput) {
  // Level maps raw v to an amplitude of exp2((v - 0.75) * 128 / 6), so 0.75 is 0 dB and each 6/128
  // step doubles the amplitude. For example, +4 dB is an exponent of 4 / 6.0206 = 0.664, which
  // gives v = 0.75 + 0.664 * 6/128 ≈ 0.7811.
  const double kLevelStep = 128.0 / 6.0;
  // Each forward formula is written independently of Measure, so the compiler's rounding is
  // checked against the formula and Measure is checked against both. A tolerance of 0 marks note
  // values, where the forward function returns the target only for one exact raw value and -1
  // otherwise.
  struct Case {
    std::string text;  // the patch
    const char* node;
    int input;
    Role role;
    double target;                          // in seconds, Hz, dB, semitones, whole notes
    std::function<double(double)> forward;  // raw -> the same unit
    double tolerance;                       // relative
  } cases[] = {
      {Voice("attack: 100ms, decay: 0, sustain: 1, release: 1.5s, gain: 1", kOsc, kFilter), "v.env", 0,
       Role::kStageTime, 0.1, [](double x) { return (x * x * x * 418381.75 + 1) / 44100; }, 1e-6},
      {Voice("attack: 100ms, decay: 0, sustain: 1, release: 1.5s, gain: 1", kOsc, kFilter), "v.env", 3,
       Role::kStageTime, 1.5, [](double x) { return (x * x * x * 418381.75 + 1) / 44100; }, 1e-6},
      {Voice("attack: 0, decay: 0, sustain: -6dB, release: 0, gain: 1", kOsc, kFilter), "v.env", 2,
       Role::kAmplitude, -6, [](double x) { return 20 * std::log10(x); }, 1e-6},
      {Voice("attack: 0, decay: 0, sustain: 1, release: 0, gain: -3dB", kOsc, kFilter) + "", "v.env", 4,
       Role::kAmplitude, -3, [](double x) { return 20 * std::log10(x); }, 1e-6},
      {Voice(kEnv, kOsc, "2.4kHz, 0.1, 0.75"), "v.f", 1, Role::kCutoff, 2400,
       [](double v) { return 22050 * std::exp2((v - 1) * 10); }, 2e-5},
      {Voice(kEnv, kOsc, "A4, 0.1, 0.75"), "v.f", 1, Role::kCutoff, 440,
       [](double v) { return 22050 * std::exp2((v - 1) * 10); }, 2e-5},
      {Voice(kEnv, kOsc, "80Hz, 0.1, +4dB"), "v.f", 3, Role::kShelfLevel, 4,
       [=](double v) { return 20 * std::log10(std::exp2((v - 0.75) * kLevelStep)); }, 2e-5},
      {Voice(kEnv, "0, 0, 0.5, +7st, -12ct, 1", kFilter), "v.osc", 3, Role::kTranspose, 7,
       [](double v) { return v * 128; }, 2e-5},
      {Voice(kEnv, "0, 0, 0.5, -12st, -12ct, 1", kFilter), "v.osc", 4, Role::kFine, -0.12,
       [](double v) { return v * 0.01 * 128; }, 2e-5},
      {Voice(kEnv, kOsc, kFilter, "transpose: -24st, glide: 1/16, arpStep: 3/8"), "m", 1, Role::kTranspose, -24,
       [](double v) { return v * 128; }, 2e-5},
      {Voice(kEnv, kOsc, kFilter, "transpose: 0, glide: 1/16, arpStep: 3/8"), "m", 2, Role::kNoteLength,
       1.0 / 16, [](double v) { return v == 9.0 / 32 ? 1.0 / 16 : -1; }, 0},
      {Voice(kEnv, kOsc, kFilter, "transpose: 0, glide: 1/16, arpStep: 3/8"), "m", 3, Role::kNoteLength, 3.0 / 8,
       [](double v) { return v == 17.0 / 32 ? 3.0 / 8 : -1; }, 0},
      {"lfo = Oscillator(rate: 5Hz, phase: 0, shape: 0.5, amplitude: 1)\nroot = Multiply(lfo, Sum(channels))\n",
       "lfo", 0, Role::kLfoRate, 5, [](double m) { return m * m * m * m * m * 0.001 * 44100; }, 1e-6},
      {"lfo = Oscillator(rate: 1/8, phase: 0, shape: 0.5, amplitude: 1) { tempoSync }\n"
       "root = Multiply(lfo, Sum(channels))\n",
       "lfo", 0, Role::kLfoSyncRate, 1.0 / 8,
       [](double v) { return 0.25 / std::exp2((v - 0.5) * 128 / 12); }, 2e-5},
      {"root = Multiply(Sum(channels), 1)\nchannel 3 { volume: -6dB }\n", "ch3", 1, Role::kAmplitude, -6,
       [](double x) { return 20 * std::log10(x); }, 1e-6},
      // A glide of the shortest note value must not read as zero, which means no glide.
      {Voice(kEnv, kOsc, kFilter, "transpose: 0, glide: 1/128, arpStep: 0"), "m", 2, Role::kNoteLength,
       1.0 / 128, [](double v) { return v > 0 && v * 32 < 1 ? 1.0 / 128 : -1; }, 0},
      // A sample-and-hold's rate is in periods per sample: twice a cutoff for one value.
      {"h = SmoothHold(Sum(channels), 8kHz, 0)\nroot = Multiply(h, 1)\n", "h", 1, Role::kHoldRate, 8000,
       [](double v) { return 44100 * std::exp2((v - 1) * 10); }, 2e-5},
      {"h = SmoothHold(Sum(channels), 11025Hz, 0) { quadratic }\nroot = Multiply(h, 1)\n", "h", 1,
       Role::kHoldRateSquared, 11025, [](double v) { return 44100 * v * v; }, 1e-6},
      {"b = BufferFx(Sum(channels), 0, 1/16, 0.5, 0, +7st)\nroot = Multiply(b, 1)\n", "b", 5, Role::kTranspose, 7,
       [](double v) { return v * 128; }, 2e-5},
      {"b = BufferFx(Sum(channels), 0, 1/16, 0.5, 0, +7st)\nroot = Multiply(b, 1)\n", "b", 2, Role::kNoteLength,
       1.0 / 16, [](double v) { return v == 9.0 / 32 ? 1.0 / 16 : -1; }, 0},
      {"e = GraphicEq(Sum(channels), 0.75, 0.75, 0.75, 0.75, 0.75, -6dB, 0.75, 0.75, 0.75, 0.75)\n"
       "root = Multiply(e, 1)\n",
       "e", 6, Role::kLevel, -6, [=](double v) { return 20 * std::log10(std::exp2((v - 0.75) * kLevelStep)); },
       3e-5},  // FastExp2's 2e-5 is 1.7e-4 dB
      {"c = Compressor(Sum(channels), 0, -20dB, -0.17, 10ms, 200ms)\nroot = Multiply(c, 1)\n", "c", 2,
       Role::kThreshold, -20, [](double v) { return (v - 0.75) * 128 * 20 * std::log10(2.0) / 6; }, 1e-6},
      {"c = Compressor(Sum(channels), 0, -20dB, -0.17, 10ms, 200ms)\nroot = Multiply(c, 1)\n", "c", 4,
       Role::kCompressorAttack, 0.01, [](double v) { return v * 5644.796875 / 44100; }, 1e-6},
      {"c = Compressor(Sum(channels), 0, -20dB, -0.17, 10ms, 200ms)\nroot = Multiply(c, 1)\n", "c", 5,
       Role::kCompressorRelease, 0.2, [](double v) { return v * 5644.796875 * 10 / 44100; }, 1e-6},
      {"f = Follower(Sum(channels), 5ms, 50ms)\nroot = Multiply(f, 1)\n", "f", 1, Role::kFollowerAttack, 0.005,
       [](double v) { return v * 5644.796875 / 44100; }, 1e-6},
      {"f = Follower(Sum(channels), 5ms, 50ms)\nroot = Multiply(f, 1)\n", "f", 2, Role::kFollowerRelease, 0.05,
       [](double v) { return v * 5644.796875 * 10 / 44100; }, 1e-6},
  };
  // Worked example for a stage time: 100 ms needs x³ * 418381.75 + 1 = 4410 samples, so x³ =
  // 0.010538 and x ≈ 0.2192.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const float raw = InputValue(c.text, c.node, c.input);
    // The 1e-12 keeps the allowed error positive. For the tolerance-0 note-value rows it still
    // demands that forward return the target exactly.
    EXPECT_NEAR(c.forward(raw), c.target, std::fabs(c.target) * c.tolerance + 1e-12) << "raw " << raw;
    const double err = std::fabs(Measure(c.role, raw) - c.target);
    // The two adjacent floats must measure no closer to the target than raw does (ties pass), so
    // the compiler has picked the closest representable raw value under the engine's own map.
    for (float next : {std::nextafter(raw, INFINITY), std::nextafter(raw, -INFINITY)})
      EXPECT_LE(err, std::fabs(Measure(c.role, next) - c.target)) << "raw " << raw << " against " << next;
  }
}

// Same stage-time map as above: x³ = 4409 / 418381.75 gives x ≈ 0.2192, checked here to 5e-5.
TEST(Units, AttackOfAHundredMillisecondsIsTheDocumentedValue) {
  EXPECT_NEAR(InputValue(Voice("attack: 100ms, decay: 0, sustain: 1, release: 0, gain: 1", kOsc, kFilter), "v.env", 0),
              0.2192, 5e-5);
}

// Sharp and flat spellings, and a note name against its frequency, must compile to the identical
// float, not just a near one.
TEST(Units, NoteNamesAreFrequencies) {
  EXPECT_EQ(InputValue(Voice(kEnv, kOsc, "C#5, 0.1, 0.75"), "v.f", 1),
            InputValue(Voice(kEnv, kOsc, "Db5, 0.1, 0.75"), "v.f", 1));
  EXPECT_EQ(InputValue(Voice(kEnv, kOsc, "A4, 0.1, 0.75"), "v.f", 1),
            InputValue(Voice(kEnv, kOsc, "440Hz, 0.1, 0.75"), "v.f", 1));
  // Numbering puts C4 at 60 and C-1 at 0, so F2 is 41 and the "s" spelling of sharp makes Fs2 42.
  // An unknown letter such as H yields no value.
  EXPECT_EQ(ParseNoteName("C4"), 60);
  EXPECT_EQ(ParseNoteName("C-1"), 0);
  EXPECT_EQ(ParseNoteName("Fs2"), 42);
  EXPECT_EQ(ParseNoteName("H4"), std::nullopt);
}

// Each message is matched as a substring. Where it includes file:line:col, the column points at
// the value itself; for example column 31 in "h = SmoothHold(Sum(channels), 8kHz" is the first
// character after the 30 characters that precede it.
TEST(Units, AWrongUnitNamesTheInputAndTheUnitsItTakes) {
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {Voice("attack: 2kHz, decay: 0, sustain: 1, release: 0, gain: 1", kOsc, kFilter),
       "units.patch:2:26: input 'attack' of 'v.env' (Envelope) takes ms, s"},
      {Voice(kEnv, "0, 0, 40ms, 0, 0, 1", kFilter), "input 'shape' of 'v.osc' (SuperOscillator) takes no units"},
      {Voice(kEnv, kOsc, "0.7, 0.1, 0.75", "transpose: 0, glide: 1/5, arpStep: 0"),
       "input 'glide' of 'm' (VoiceManager) is a note value of the beat table: 1/128, 1/96,"},
      {Voice(kEnv, kOsc, "30kHz, 0.1, 0.75"), "is above 0 Hz and at most 21.998 kHz"},
      {Voice(kEnv, kOsc, "3furlongs, 0.1, 0.75"), "'furlongs' is not a unit"},
      {Voice(kEnv, kOsc, "0.7, 0.1, 0.75") + "const c = 3dB\n", "a value with a unit is written only as a node's input"},
      {"lfo = Oscillator(rate: A4, phase: 0, shape: 0.5, amplitude: 1)\nroot = Multiply(lfo, Sum(channels))\n",
       "input 'rate' of 'lfo' (Oscillator) takes Hz"},
      {"x = Oscillator(0.1, 0, 0.5, 1) { waveform: 3st }\nroot = Multiply(x, Sum(channels))\n",
       "a field value is a whole number, not 3st"},
      {"h = SmoothHold(Sum(channels), 8kHz, 0) { gate }\nroot = Multiply(h, 1)\n",
       "units.patch:1:31: input 'rate' of 'h' (SmoothHold) takes no units"},
      {"h = SmoothHold(Sum(channels), 50kHz, 0)\nroot = Multiply(h, 1)\n", "is above 0 Hz and at most 43.997 kHz"},
      {"f = Follower(Sum(channels), 0.05ms, 50ms)\nroot = Multiply(f, 1)\n",
       "input 'attack' of 'f' (Follower) is at least 0.128ms"},
      {"c = Compressor(Sum(channels), 0, 3st, -0.17, 10ms, 200ms)\nroot = Multiply(c, 1)\n",
       "input 'threshold' of 'c' (Compressor) takes dB (full scale)"},
  };
  // Every case must be refused. Only the quoted part of the message is required, so the compiler
  // may append more, such as the full list of note values.
  for (const Case& c : cases) {
    CompiledPatch p;
    std::string error;
    EXPECT_FALSE(CompilePatchText(c.text, "units.patch", &p, &error)) << c.text;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST(Units, DecompilingKeepsRawValuesAndExplainGivesTheirMeaning) {
  const std::string text = Voice("attack: 100ms, decay: 1.5s, sustain: -6dB, release: 300ms, gain: 1", kOsc,
                                 "2.4kHz, 0.1, 0.75", "transpose: +7st, glide: 1/16, arpStep: 0");
  CompiledPatch p, back;
  std::string error, decompiled;
  ASSERT_TRUE(CompilePatchText(text, "units.patch", &p, &error)) << error;
  ASSERT_TRUE(DecompileImage(p.image, p.header, &decompiled, &error)) << error;
  ASSERT_TRUE(CompilePatchText(decompiled, "back.patch", &back, &error)) << error;
  EXPECT_EQ(back.image, p.image);

  ImageModel m;
  ASSERT_TRUE(AnalyzeImage(p.image, p.header, &m, &error)) << error;
  UseSourceNames(m, p.names, p.templates);
  std::string out;
  // The explanation prints the raw value next to its meaning, so 100 ms shows the stored
  // 0.219241351.
  ASSERT_TRUE(ExplainPatch(m, "env", &out, &error)) << error;
  EXPECT_NE(out.find("attack     0.219241351    = 100.0 ms"), std::string::npos) << out;
  EXPECT_NE(out.find("= 1.500 s"), std::string::npos) << out;
  EXPECT_NE(out.find("= -6.0 dB"), std::string::npos) << out;
  // An rfind starting at position 0 can only match at the start, so this requires the explanation
  // to begin with this header line.
  EXPECT_EQ(out.rfind("# meanings at 44100 Hz\n", 0), 0u) << out;
  ASSERT_TRUE(ExplainPatch(m, "m", &out, &error)) << error;
  EXPECT_NE(out.find("= +7.00 st"), std::string::npos) << out;
  EXPECT_NE(out.find("= 1/16 note"), std::string::npos) << out;
  // Zero through a map that lands a hair below it reads as zero.
  ASSERT_TRUE(ExplainPatch(m, "f", &out, &error)) << error;
  EXPECT_NE(out.find("shelfGain  0.75           = +0.0 dB"), std::string::npos) << out;
  // An unknown name fails and leaves exactly this message in error.
  EXPECT_FALSE(ExplainPatch(m, "nothing", &out, &error));
  EXPECT_EQ(error, "no node is named 'nothing'");
}

// Compiles song/song.patch as the tools do, with the instrument library at `library`.
testing::AssertionResult CompileLibrarySong(const std::filesystem::path& song,
                                            const std::filesystem::path& library, CompiledPatch* p) {
  // Opening SongPaths with the song folder and the library is what lets "library/..." includes
  // resolve. Returning an AssertionResult lets ASSERT_TRUE print the compiler's error.
  SongPaths paths;
  std::string error;
  if (!paths.Open(song.string(), library.string(), &error) ||
      !CompilePatchFile((song / "song.patch").string(), paths, p, &error))
    return testing::AssertionFailure() << error;
  return testing::AssertionSuccess();
}

// An instrument included twice and played by two managers, one an octave up, is one
// template; a block's parameter may carry a unit to the input it lands on.
TEST(InstrumentLibrary, AnInstrumentIsOneTemplateHoweverOftenUsed) {
  namespace fs = std::filesystem;
  // The library folder comes from the build. The song folder is created under gtest's temporary
  // directory and song.patch is rewritten there.
  const fs::path library = EXEMUSIC_LIBRARY_DIR;
  const fs::path song = fs::path(testing::TempDir()) / "library_reuse";
  fs::create_directories(song);
  std::ofstream(song / "song.patch")
      << "include \"library/pluck.patch\"\ninclude \"library/pluck.patch\"\n"
      << "define synth(cutoff) {\n"
      << "  osc = SuperOscillator(0, 0, 0.5, 0, 0, 1) { waveform: saw, keytrack }\n"
      << "  out = VoiceOut(Biquad(osc, cutoff, 0, 0.75), 1, 1)\n"
      << "}\n"
      << "template dark = synth(800Hz)\ntemplate bright { use synth(4kHz) }\n"
      << "channel 0 { a = VoiceManager(template: pluck, transpose: 0, glide: 0, arpStep: 0) }\n"
      << "channel 1 { b = VoiceManager(template: pluck, transpose: +12st, glide: 0, arpStep: 0) }\n"
      << "channel 2 { c = VoiceManager(template: dark, transpose: 0, glide: 0, arpStep: 0) }\n"
      << "channel 3 { d = VoiceManager(template: bright, transpose: 0, glide: 0, arpStep: 0) }\n"
      << "root = Multiply(Sum(channels), 1)\n";
  CompiledPatch p;
  ASSERT_TRUE(CompileLibrarySong(song, library, &p));
  std::string error;
  ImageModel m;
  ASSERT_TRUE(AnalyzeImage(p.image, p.header, &m, &error)) << error;
  UseSourceNames(m, p.names, p.templates);
  std::map<std::string, const ModelNode*> byName;
  for (const auto& [w, n] : m.nodes) byName[n.name] = &n;
  ASSERT_TRUE(byName.count("a") && byName.count("b"));
  // Input 0 of a VoiceManager is its template, so equal words mean the doubly included pluck
  // produced one template shared by both managers.
  EXPECT_EQ(byName["a"]->inputs[0], byName["b"]->inputs[0]);
  // The +12st on manager b must land on its transpose input, read back as 12 semitones within
  // 1e-4.
  EXPECT_NEAR(Measure(Role::kTranspose, m.ConstantValue(byName["b"]->inputs[1], 0)), 12, 1e-4);
  std::vector<double> cutoffs;
  // Only Biquads whose cutoff is a constant are counted; exactly two are expected, one from each
  // use of synth. The 4 kHz check allows a wider absolute tolerance than 800 Hz because the
  // rounding error is relative.
  for (const auto& [w, n] : m.nodes)
    if (n.type == kBiquadType && m.IsConstantWord(n.inputs[1]))
      cutoffs.push_back(Measure(Role::kCutoff, m.ConstantValue(n.inputs[1], 0)));
  ASSERT_EQ(cutoffs.size(), 2u);
  std::sort(cutoffs.begin(), cutoffs.end());
  EXPECT_NEAR(cutoffs[0], 800, 0.01);
  EXPECT_NEAR(cutoffs[1], 4000, 0.05);
}

// Every instrument of the library, included by a song and played: a phrase of notes
// across the range, with a rest for the releases.
TEST(InstrumentLibrary, EveryInstrumentCompilesAndSounds) {
  namespace fs = std::filesystem;
  // Each .patch file in the library is checked for its header line and README row, then included
  // alone in a one-channel song that is compiled and rendered.
  const fs::path library = EXEMUSIC_LIBRARY_DIR;
  const fs::path song = fs::path(testing::TempDir()) / "library_song";
  fs::create_directories(song);
  std::stringstream readme;
  readme << std::ifstream(library / "README.md").rdbuf();
  int instruments = 0;
  for (const auto& entry : fs::directory_iterator(library)) {
    if (entry.path().extension() != ".patch") continue;
    const std::string name = entry.path().stem().string();
    SCOPED_TRACE(name);
    ++instruments;
    // "# name (kind): what it sounds like", which the preview script puts in the README.
    std::string first;
    // std::ws skips leading whitespace, so blank lines before the header line do not become the
    // line that is checked.
    std::getline(std::ifstream(entry.path()) >> std::ws, first);
    EXPECT_EQ(first.rfind("# " + name + " (", 0), 0u) << first;
    EXPECT_NE(first.find("): "), std::string::npos) << first;
    EXPECT_NE(readme.str().find("| `" + name + "` |"), std::string::npos) << "not in the README's table";
    std::ofstream(song / "song.patch") << "include \"library/" << name << ".patch\"\n"
                                       << "channel 0 { play = VoiceManager(template: " << name
                                       << ", transpose: 0, glide: 0, arpStep: 0) }\n"
                                       << "root = Multiply(Sum(channels), 1)\n";
    CompiledPatch p;
    ASSERT_TRUE(CompileLibrarySong(song, library, &p));
    // 88200 samples, two seconds at 44100 Hz. Six notes start 9000 samples apart, each held 6000
    // samples; the last ends at 51000, leaving 37200 samples of rest for the releases.
    SequenceBuilder seq(100.0f, 88200, 128);
    const int notes[] = {36, 48, 60, 67, 72, 84};
    for (int k = 0; k < 6; ++k) {
      seq.NoteOn(0, 9000 * k, notes[k], 100);
      seq.NoteOff(0, 9000 * k + 6000, notes[k]);
    }
    // Only the image and header are copied from the compiled patch into the BuiltPatch that
    // test::Render takes.
    BuiltPatch patch;
    patch.image = p.image;
    patch.header = p.header;
    const std::vector<float> frames = test::Render(patch, seq.Build());
    EXPECT_GE(frames.size(), 2u * 88200);
    float peak = 0.0f;
    // Any NaN or infinity stops this instrument's check at once. Otherwise the peak must lie in
    // (0.01, 1], so the instrument is neither silent nor clipping.
    for (float f : frames) {
      ASSERT_TRUE(std::isfinite(f));
      peak = std::max(peak, std::fabs(f));
    }
    EXPECT_LE(peak, 1.0f);
    EXPECT_GT(peak, 0.01f) << "silent";
  }
  // Counts the .patch files seen in this loop, so a library folder that went missing or empty
  // fails here.
  EXPECT_GE(instruments, 24) << "the library holds at least 24 instruments, in " << library;
}

}  // namespace
}  // namespace exemusic::patchlang
