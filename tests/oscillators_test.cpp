#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "engine/render.h"
#include "nodes/arithmetic.h"
#include "nodes/oscillators.h"
#include "synth/validate.h"
#include "node_harness.h"
#include "test_util.h"

namespace exemusic {
namespace {


const std::uint16_t kUnipolarLow = test::FieldBits(kOscillatorType, "negative"),
                    kBipolar = test::FieldBits(kOscillatorType, "bipolar"),
                    kSync = test::FieldBits(kOscillatorType, "tempoSync"),
                    kKeyTrack = test::FieldBits(kSuperOscillatorType, "keytrack"),
                    kRandomPhase = test::FieldBits(kSuperOscillatorType, "randomPhase");
std::uint16_t Copies(int extra) { return test::FieldBits(kSuperOscillatorType, "copies", extra); }

OscillatorState& StateIn(test::NodeHarness& p) { return StateOf<OscillatorState>(*p.node); }

// A SuperOscillator at exactly 1/128 cycle per sample (through input 0, no key tracking):
// its phases sit on a grid of 1/128, so the waveforms can be checked at exact points.
// The phase offset is a stereo constant of its own, so a test may change it mid-run.
test::NodeHarness GridSuper(std::uint16_t params, float shape, float offset = 0.0f) {
  PatchBuilder b;
  Ref x = b.Add(kSuperOscillatorType,
                {b.Const(0.015625f), b.Const(offset, offset), b.Const(shape), b.Const(0.0f), b.Const(0.0f),
                 b.Const(1.0f)},
                {params});
  return test::NodeHarness(b, x);
}

std::vector<double> Left(const std::vector<Stereo>& v) {
  std::vector<double> out;
  for (const Stereo& s : v) out.push_back(s.l);
  return out;
}

TEST(Oscillator, CycleLengthFreeAndTempoSynced) {
  struct Row {
    std::uint16_t params;
    float rate, tempo;
    int period;  // samples between wraps
  } rows[] = {
      {kBipolar, 1.0f, 100.0f, 1000},             // 0.001 cycles per sample
      {kBipolar, 0.5f, 100.0f, 32000},            // 0.5^5 of that
      {kBipolar | kSync, 0.5f, 100.0f, 26460},    // one cycle per beat
      {kBipolar | kSync, 0.59375f, 100.0f, 13230},  // 12/128 above: twice as fast
      {kBipolar | kSync, 0.5f, 120.0f, 22050},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.period);
    PatchBuilder b;
    Ref x = b.Add(kOscillatorType, {b.Const(row.rate), b.Const(0.0f), b.Const(0.5f), b.Const(1.0f)}, {row.params});
    test::NodeHarness p = test::NodeHarness(b, x, row.tempo);
    std::vector<int> wraps;
    for (int i = 0; i < 3 * row.period + 2; ++i) {
      p.Run(1);
      const Stereo active = StateIn(p).active;
      ASSERT_EQ(Bits(active.l), Bits(active.r));
      if (LaneOn(active.l)) {
        EXPECT_EQ(Bits(active.l), ~std::uint64_t{0});
        wraps.push_back(i);
      }
    }
    ASSERT_EQ(wraps.size(), 3u);
    EXPECT_EQ(wraps[1] - wraps[0], row.period);
    EXPECT_EQ(wraps[2] - wraps[1], row.period);
  }
}

TEST(Oscillator, OutputRangeBits) {
  // A pulse is +1 or -1 before the range bits; the amplitude scales the result.
  struct Row {
    std::uint16_t params;
    float amplitude;
    double low, high;
  } rows[] = {
      {2, 1.0f, 0.0, 1.0},
      {2 | kUnipolarLow, 1.0f, -1.0, 0.0},
      {2 | kBipolar, 1.0f, -1.0, 1.0},
      {2 | kBipolar | kUnipolarLow, 0.5f, -0.5, 0.5},  // bit 8 is ignored when bipolar
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.params);
    PatchBuilder b;
    Ref x = b.Add(kOscillatorType, {b.Const(2.0f), b.Const(0.0f), b.Const(0.5f), b.Const(row.amplitude)}, {row.params});
    test::NodeHarness p = test::NodeHarness(b, x);
    std::set<double> values;
    for (const Stereo& s : p.Run(200)) values.insert(s.l);
    EXPECT_EQ(values, (std::set<double>{row.low, row.high}));
  }
}

TEST(SuperOscillator, WaveformsAtExactPhases) {
  struct Row {
    int waveform;
    float shape;
    std::vector<std::pair<int, double>> points;  // sample index (phase index/128), value
    double tolerance;
  } rows[] = {
      {1, 0.5f, {{0, -1.0}, {64, 0.0}, {127, 0.984375}, {128, -1.0}}, 0.0},  // rising saw
      {1, 0.3f, {{0, 1.0}, {64, 0.0}, {127, -0.984375}}, 0.0},                // falling saw
      {2, 0.25f, {{0, 1.0}, {31, 1.0}, {32, -1.0}, {127, -1.0}}, 0.0},
      {3, 0.5f, {{0, -1.0}, {32, 0.0}, {64, 1.0}, {96, 0.0}}, 0.0},
      // Shape at or below the increment: one increment up, the rest of the period down.
      {3, 0.0f, {{0, -1.0}, {1, 1.0}, {2, 125.0 / 127.0}, {127, -125.0 / 127.0}}, 1e-15},
      // One sine squeezed into the first quarter, silence after it.
      {0, 0.25f, {{8, 1.0}, {16, 0.0}, {24, -1.0}, {32, 0.0}, {40, 0.0}, {100, 0.0}}, 0.0012},
      {0, 1.0f, {{32, 1.0}, {64, 0.0}, {96, -1.0}}, 0.0012},
      // Ramps of one sample: full level one sample after each edge.
      {4, 0.5f, {{0, -1.0}, {1, 1.0}, {64, 1.0}, {65, -1.0}}, 0.0},
      {5, 0.5f, {{0, 0.0}, {50, 0.0}}, 0.0},  // no waveform: silence
      {255, 0.5f, {{0, 0.0}, {50, 0.0}}, 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "waveform " << row.waveform << " shape " << row.shape);
    test::NodeHarness p = GridSuper(static_cast<std::uint16_t>(row.waveform), row.shape);
    const std::vector<Stereo> out = p.Run(129);
    for (auto [i, want] : row.points) {
      EXPECT_NEAR(out[i].l, want, row.tolerance) << "sample " << i;
      EXPECT_EQ(out[i].l, out[i].r);
    }
    if (row.waveform == 0 && row.shape == 0.25f) {
      EXPECT_EQ(Bits(out[40].l), 0u);  // exactly +0.0
    }
  }
}

TEST(SuperOscillator, ZeroMeanPulseHasNoDc) {
  for (float shape : {0.25f, 0.5f, 0.7f}) {
    SCOPED_TRACE(shape);
    test::NodeHarness p = GridSuper(4, shape);
    double sum = 0.0;
    for (const Stereo& s : p.Run(128)) sum += s.l;
    EXPECT_NEAR(sum, 0.0, 1e-9);
  }
}

TEST(SuperOscillator, PhaseOffsetShiftsTheWave) {
  auto saw = [](float offset) {
    test::NodeHarness p = GridSuper(1, 1.0f, offset);
    return Left(p.Run(256));
  };
  const std::vector<double> plain = saw(0.0f);
  EXPECT_EQ(saw(1.0f), plain);
  const std::vector<double> quarter = saw(0.25f);
  for (int i = 0; i + 32 < 256; ++i) ASSERT_EQ(quarter[i], plain[i + 32]) << i;
}

TEST(SuperOscillator, WrapFlagMarksEveryBackwardStepOfThePhase) {
  test::NodeHarness p = GridSuper(1, 1.0f);
  std::vector<int> flagged;
  for (int i = 0; i < 200; ++i) {
    // A jump back of the offset at sample 40 (u from 39/128 to 40/128 - 0.1) counts as a wrap.
    if (i == 40) p.node->inputs[1]->out = Stereo{-0.1, -0.1};
    p.Run(1);
    const Stereo active = StateIn(p).active;
    if (LaneOn(active.l)) flagged.push_back(i);
    EXPECT_TRUE(Bits(active.l) == 0 || Bits(active.l) == ~std::uint64_t{0});
  }
  // Then the offset phase reaches 1.0 at 1.1 x 128 = 140.8 samples.
  EXPECT_EQ(flagged, (std::vector<int>{40, 141}));
}

// A key-tracked SuperOscillator reading a voice of the test; input 0 adds `fm` x 0.5.
std::unique_ptr<test::NodeHarness> TrackedSuper(std::uint16_t params, Stereo increment, float fm = 0.0f,
                                                float coarse = 0.0f, float fine = 0.0f) {
  PatchBuilder b;
  Ref x = b.Add(kSuperOscillatorType, {b.Const(fm), b.Const(0.0f), b.Const(0.5f), b.Const(coarse), b.Const(fine), b.Const(1.0f)},
                {params});
  auto t = std::make_unique<test::NodeHarness>(b, x);
  t->voice().increment = increment;
  return t;
}

TEST(SuperOscillator, CopiesRunOneFourteenthSemitoneApart) {
  // Seven copies: after one sample each phase holds its own increment, fmRate undetuned.
  const Stereo increment{0.01, 0.02};
  auto t = TrackedSuper(1 | Copies(6) | kKeyTrack, increment, 0.002f);
  t->Run(1);
  const OscillatorState& s = StateIn(*t);
  const double fm = static_cast<double>(0.002f) * 0.5;
  for (int i = 0; i < kOscillatorCopies; ++i) {
    const double ratio = std::pow(2.0, -i / 168.0);
    EXPECT_NEAR(s.copyPhase[i].l, fm + increment.l * ratio, 1e-12) << i;
    EXPECT_NEAR(s.copyPhase[i].r, fm + increment.r * ratio, 1e-12) << i;
  }
  EXPECT_NEAR(s.cycleRate.l, increment.l, 1e-12);  // copy 0's rate is kept, not the last copy's

  // One copy: the others stand still.
  auto single = TrackedSuper(1 | kKeyTrack, increment, 0.002f);
  single->Run(1);
  EXPECT_GT(StateIn(*single).copyPhase[0].l, 0.0);
  EXPECT_EQ(StateIn(*single).copyPhase[1].l, 0.0);
}

TEST(SuperOscillator, KeyTrackingTransposes) {
  struct Row {
    float coarse, fine;
    double ratio;
  } rows[] = {
      {0.0f, 0.0f, 1.0},
      {0.09375f, 0.0f, 2.0},   // +12 semitones
      {-0.09375f, 0.0f, 0.5},
      {0.0f, 1.0f, std::pow(2.0, 1.28 / 12.0)},  // fine 1.0 = 1.28 semitones
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.coarse << " " << row.fine);
    auto t = TrackedSuper(1 | kKeyTrack, Stereo{0.01, 0.01}, 0.0f, row.coarse, row.fine);
    t->Run(1);
    EXPECT_NEAR(StateIn(*t).cycleRate.l / 0.01, row.ratio, 2e-5 * row.ratio);
  }
  // Without bit 11 the voice is not read.
  auto untracked = TrackedSuper(1, Stereo{0.01, 0.01});
  untracked->Run(1);
  EXPECT_EQ(StateIn(*untracked).cycleRate.l, 0.0);
}

TEST(SuperOscillator, RandomStartPhasesDrawSevenTimesOnce) {
  for (int extra : {0, 6}) {
    SCOPED_TRACE(extra);
    auto t = TrackedSuper(static_cast<std::uint16_t>(1 | Copies(extra) | kRandomPhase), Stereo{});
    t->Run(20);  // two controlTicks; only the first draws
    RandomState expected;
    std::vector<Stereo> draws;
    InRenderMode([&] {
      for (int i = 0; i < kOscillatorCopies; ++i) draws.push_back(Abs(StereoRandom(expected)));
    });
    const OscillatorState& s = StateIn(*t);
    for (int i = 0; i < kOscillatorCopies; ++i) {
      EXPECT_EQ(s.copyPhase[i].l, draws[i].l) << i;  // no increment: the phases stay put
      EXPECT_EQ(s.copyPhase[i].r, draws[i].r) << i;
    }
    EXPECT_EQ(t->engine->random.left, expected.left);
    EXPECT_EQ(t->engine->random.right, expected.right);
  }
}

TEST(SuperOscillator, CopyFieldSevenPlaysSevenCopies) {
  // The validator rejects the field; the engine still stays within the node's seven copies.
  PatchBuilder b;
  Ref bad = b.Add(kSuperOscillatorType, {b.Const(0.0f), b.Const(0.0f), b.Const(0.5f), b.Const(0.0f), b.Const(0.0f), b.Const(1.0f)},
                  {static_cast<std::uint16_t>(1 | Copies(7))});
  b.Root(kSumType, {b.Mix(), bad});
  const BuiltPatch patch = b.Build();
  ValidationError error;
  EXPECT_FALSE(ValidateImage(patch.image.data(), patch.image.size(), patch.header, &error));
  EXPECT_NE(error.Text().find("SuperOscillator"), std::string::npos) << error.Text();

  auto seven = TrackedSuper(1 | Copies(7) | kKeyTrack | kRandomPhase, Stereo{0.01, 0.013});
  auto six = TrackedSuper(1 | Copies(6) | kKeyTrack | kRandomPhase, Stereo{0.01, 0.013});
  const std::vector<Stereo> a = seven->Run(300), c = six->Run(300);
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(a[i].l, c[i].l) << i;
    ASSERT_EQ(a[i].r, c[i].r) << i;
  }
  EXPECT_EQ(StateIn(*seven).lastFrac[0].l, StateIn(*six).lastFrac[0].l);
}

// A triangle LFO sweeps the width of a three-copy zero-mean pulse and the phase of a
// half-period sine; lanes run at different rates.
TEST(Oscillators, Golden) {
  PatchBuilder b;
  Ref lfo = b.Add(kOscillatorType, {b.Const(2.0f), b.Const(0.0f), b.Const(0.5f), b.Const(0.4f)}, {3 | kBipolar});
  Ref width = b.Add(kAddType, {lfo, b.Const(0.5f)});
  Ref pulse = b.Add(kSuperOscillatorType, {b.Const(0.02f, 0.03f), b.Const(0.0f), width, b.Const(0.0f), b.Const(0.0f), b.Const(0.2f)},
                    {static_cast<std::uint16_t>(4 | Copies(2) | kRandomPhase)});
  Ref sine = b.Add(kSuperOscillatorType, {b.Const(0.011f), lfo, b.Const(0.5f), b.Const(0.0f), b.Const(0.0f), b.Const(0.3f)}, {0});
  Ref gate = b.Add(kOscillatorType, {b.Const(0.5f), b.Const(0.0f), b.Const(0.3f), b.Const(1.0f)},
                   {static_cast<std::uint16_t>(2 | kSync)});
  Ref x = b.Add(kSumType, {pulse, sine, gate});
  test::ExpectGolden("oscillators", test::RenderProbe(b, x, 2048));
}

}  // namespace
}  // namespace exemusic
