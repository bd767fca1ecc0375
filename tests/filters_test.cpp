/*
 * Tests the biquad and state-variable filter nodes and the cutoff map they share. `Filter` builds
 * one filter over a stereo constant at input 0, and each test overwrites that constant's output
 * before every sample through the harness's `Run` callback. `SineGain` turns such a run into one
 * number: the RMS gain of a sine after the filter has settled. The tests cover the response of
 * each mode, key tracking, cascaded stages, resonance and damping, output before the first
 * coefficients exist, the validator's limits on stage fields, and a golden render.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "engine/render.h"
#include "nodes/arithmetic.h"
#include "nodes/filters.h"
#include "nodes/noise.h"
#include "nodes/oscillators.h"
#include "synth/validate.h"
#include "node_harness.h"
#include "test_util.h"

namespace exemusic {
namespace {


// Puts the stage field into bits 8 and up of the params word, above the mode or mix bits; for
// example, Stages(2) is 0x200. The row tables pair fields with cascade lengths, such as field 6
// with 12 biquad stages.
constexpr std::uint16_t Stages(int field) { return static_cast<std::uint16_t>(field << 8); }

// A filter whose input 0 is a stereo constant of its own, so a test can feed it; with key
// tracking it reads the harness's voice.
std::unique_ptr<test::NodeHarness> Filter(int type, std::uint16_t params, float cutoff, float resonance,
                                          float gain = 0.75f, double increment = 0.0) {
  PatchBuilder b;
  // Input 0 starts at zero and only exists to be overwritten through node->inputs[0]->out. Cutoff
  // and resonance are mono constants.
  std::vector<Ref> inputs{b.Const(0.0f, 0.0f), b.Const(cutoff), b.Const(resonance)};
  // The biquad takes a fourth input, its gain; the validator test rejects a biquad with three
  // inputs and a state-variable filter with two.
  if (type == kBiquadType) inputs.push_back(b.Const(gain));
  Ref x = b.Add(type, inputs, {params});
  auto r = std::make_unique<test::NodeHarness>(b, x);
  // Only read when the params carry kMapKeyTrack; the cutoff then follows this increment rather
  // than input 1.
  r->voice().increment = Stereo::Both(increment);
  return r;
}

// Steady-state gain for a unit sine of `cycles` per sample fed into input 0; every
// frequency used divides the window into whole periods.
double SineGain(test::NodeHarness& r, double cycles) {
  // The settle length lets the filter's transient die out before the window is measured.
  constexpr int kSettle = 8192, kWindow = 4096;
  Node* in = r.node->inputs[0];
  std::vector<double> fed;
  const std::vector<Stereo> out = r.Run(kSettle + kWindow, [&](std::uint32_t i, Node&) {
    const double v = std::sin(2.0 * std::numbers::pi * cycles * i);
    fed.push_back(v);
    // Both lanes get the same sample, so measuring the left lane is enough.
    in->out = Stereo{v, v};
  });
  double powerOut = 0.0, powerIn = 0.0;
  for (int i = kSettle; i < kSettle + kWindow; ++i) {
    powerOut += out[i].l * out[i].l;
    powerIn += fed[i] * fed[i];
  }
  // This is the ratio of RMS values, so a unit sine coming out with amplitude 2 gives 2.0. Because
  // the window holds whole periods (1/32 cycle per sample gives 128 periods in 4096 samples), the
  // ratio has no partial-cycle error.
  return std::sqrt(powerOut / powerIn);
}

// On the exponential map the rows trace 2^(10·value − 10): 0.5 gives 2^-5 and −1 gives 2^-20. The
// quadratic map squares the value, so −0.5 and 0.5 both give 0.25. Key tracking ignores the value
// entirely.
TEST(FrequencyMap, Values) {
  constexpr std::uint16_t kExp = 0, kQuad = kMapQuadratic, kKey = kMapKeyTrack;
  struct Row {
    std::uint16_t params;
    double value, want, tolerance;
  } rows[] = {
      {kExp, 0.5, 0.03125, 1e-9},                   // 1 / FastExp2(5)
      {kExp, 0.0, 1.0 / 1024.0, 1e-12},
      {kExp, -1.0, std::ldexp(1.0, -20), 1e-15},    // only the top is clamped
      {kExp, 1.2, kMaxCutoff, 0.0},
      {kQuad, -0.5, 0.25, 0.0},
      {kQuad, 0.5, 0.25, 0.0},
      {kQuad, 2.0, kMaxCutoff, 0.0},
      {kKey, 0.3, 0.02, 0.0},                       // twice the voice's increment
      {kKey | kQuad, 5.0, 0.02, 0.0},               // key tracking wins, without a clamp
  };
  Engine e(test::StableOptions());
  Voice v;
  v.increment = Stereo{0.01, 0.01};
  // The map reads the voice through the engine, so the key-tracked rows see an increment of 0.01.
  e.currentVoice = &v;
  for (const Row& row : rows) {
    Stereo got;
    InRenderMode([&] { got = FrequencyMap(e, Stereo::Both(row.value), row.params); });
    EXPECT_NEAR(got.l, row.want, row.tolerance) << row.params << " " << row.value;
    EXPECT_EQ(got.l, got.r);
  }
}

TEST(Biquad, ResponsesAtChosenFrequencies) {
  // Cutoff 0.25 squared = 0.0625 of half the rate, that is 1/32 cycle per sample. The
  // approximate sine of the coefficients moves the response by up to about 1%.
  constexpr double kAt = 1.0 / 32.0;
  constexpr float kQ1 = 0.0f, kQ2 = 0.1f, kPlus6 = 0.796875f;  // 0.75 + 6/128: gain 2, A = sqrt 2
  struct Row {
    const char* what;
    int mode;
    float resonance, gain;
    double cycles, want, tolerance;
  } rows[] = {
      {"low-pass at cutoff: Q", 0, kQ2, 0.75f, kAt, 2.0, 0.01},
      {"low-pass far below", 0, kQ1, 0.75f, 1.0 / 1024.0, 1.0, 0.01},
      {"low-pass far above", 0, kQ1, 0.75f, 0.25, 0.0, 0.02},
      {"high-pass at cutoff: Q", 1, kQ2, 0.75f, kAt, 2.0, 0.02},
      {"high-pass far below", 1, kQ1, 0.75f, 1.0 / 1024.0, 0.0, 0.01},
      {"band-pass peak is Q", 2, kQ2, 0.75f, kAt, 2.0, 0.01},
      {"band-pass 0 dB peak", 3, kQ2, 0.75f, kAt, 1.0, 0.01},
      {"notch near cutoff", 4, kQ1, 0.75f, kAt, 0.0, 0.01},
      {"all-pass", 5, kQ2, 0.75f, 1.0 / 128.0, 1.0, 0.01},
      {"peaking +6 dB", 6, kQ1, kPlus6, kAt, 2.0, 0.01},
      {"low shelf below", 7, kQ1, kPlus6, 1.0 / 1024.0, 2.0, 0.02},
      {"low shelf at cutoff", 7, kQ1, kPlus6, kAt, std::sqrt(2.0), 0.01},
      {"low shelf above", 7, kQ1, kPlus6, 0.25, 1.0, 0.02},
      {"high shelf below", 8, kQ1, kPlus6, 1.0 / 1024.0, 1.0, 0.02},
      {"high shelf above", 8, kQ1, kPlus6, 0.25, 2.0, 0.05},
      {"undefined mode", 9, kQ1, 0.75f, kAt, 0.0, 0.0},
      {"undefined mode", 15, kQ1, kPlus6, kAt, 0.0, 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Every row uses a quadratic cutoff of 0.25, which is 0.0625 of half the rate, or 1/32 cycle
    // per sample. The mode sits in the low bits of params; modes 9 and 15 produce silence.
    auto r = Filter(kBiquadType, static_cast<std::uint16_t>(row.mode | kMapQuadratic), 0.25f, row.resonance, row.gain);
    EXPECT_NEAR(SineGain(*r, row.cycles), row.want, row.tolerance);
  }
}

TEST(Biquad, NotchKillsAQuarterRateSine) {
  // 0.70710677 squared is about 0.5 of half the rate, which is a quarter of the sample rate,
  // exactly the frequency of the sine that must vanish.
  auto r = Filter(kBiquadType, 4 | kMapQuadratic, 0.70710677f, 0.0f);  // cutoff 0.5: a quarter of the rate
  EXPECT_LT(SineGain(*r, 0.25), 1e-4);
  EXPECT_GT(SineGain(*r, 1.0 / 32.0), 0.9);
}

TEST(Biquad, KeyTrackingPutsThePeakOnTheVoice) {
  // The cutoff input of 0 is ignored. The map gives twice the increment as a fraction of half the
  // rate, which is 1/64 cycle per sample, so the band-pass peak of 2 (resonance 0.1) lands on the
  // voice's pitch.
  auto r = Filter(kBiquadType, 2 | kMapKeyTrack, 0.0f, 0.1f, 0.75f, 1.0 / 64.0);
  EXPECT_NEAR(SineGain(*r, 1.0 / 64.0), 2.0, 0.01);
  // When the voice's pitch moves (a glide), the peak follows, though every input is a constant.
  r->voice().increment = Stereo::Both(1.0 / 32.0);
  EXPECT_NEAR(SineGain(*r, 1.0 / 32.0), 2.0, 0.01);
}

TEST(Biquad, UnityGainShelvesPassTheSignal) {
  for (int mode : {6, 7, 8}) {
    SCOPED_TRACE(mode);
    // Gain 0.75 means 0 dB. There is no settling time here: every one of the 2000 samples must
    // match the input.
    auto r = Filter(kBiquadType, static_cast<std::uint16_t>(mode | kMapQuadratic), 0.3f, 0.05f, 0.75f);
    Node* in = r->node->inputs[0];
    double worst = 0.0;
    std::vector<double> fed;
    const std::vector<Stereo> out = r->Run(2000, [&](std::uint32_t i, Node&) {
      // A slow and a fast component, so that both sides of the 0.3 cutoff are checked.
      const double v = std::sin(0.05 * i) + 0.5 * std::sin(1.3 * i);
      fed.push_back(v);
      in->out = Stereo{v, v};
    });
    for (int i = 0; i < 2000; ++i) worst = std::max(worst, std::fabs(out[i].l - fed[i]));
    EXPECT_LT(worst, 1e-6);
  }
}

TEST(SvFilter, MixBitsChooseTheResponse) {
  struct Row {
    const char* what;
    int mix;
    double cycles, low, high;  // bounds of the gain
  } rows[] = {
      {"low-pass passes lows", 1, 1.0 / 1024.0, 0.99, 1.01},
      {"low-pass stops highs", 1, 0.25, 0.0, 0.05},
      {"high-pass stops lows", 2, 1.0 / 1024.0, 0.0, 0.01},
      {"high-pass passes highs", 2, 0.25, 0.9, 1.1},
      {"band-pass stops lows", 4, 1.0 / 1024.0, 0.0, 0.1},
      {"band-pass stops highs", 4, 0.25, 0.0, 0.2},
      {"no bits: silence", 0, 1.0 / 32.0, 0.0, 0.0},
      {"high-pass added and taken away", 2 | 8, 0.25, 0.0, 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The mix bits as the rows show them: 1 is low-pass, 2 is high-pass and 4 is band-pass, while
    // adding 8 to 2 cancels the high-pass and leaves silence.
    auto r = Filter(kSvFilterType, static_cast<std::uint16_t>(row.mix | kMapQuadratic), 0.25f, 0.5f);
    const double gain = SineGain(*r, row.cycles);
    EXPECT_GE(gain, row.low);
    EXPECT_LE(gain, row.high);
  }
}

TEST(Filters, StagesCascadeIdenticalFilters) {
  // Each stage filters the one before with the same coefficients, so the low-pass gain
  // above the cutoff is one stage's gain to the power of the stage count.
  struct Row {
    int type, field, stages;
  } rows[] = {{kBiquadType, 1, 2}, {kBiquadType, 2, 4}, {kBiquadType, 6, 12}, {kSvFilterType, 1, 2}, {kSvFilterType, 4, 8}};
  auto gain = [](int type, int field) {
    // The low-pass is mode 0 on the biquad but mix bit 1 on the state-variable filter.
    const int lowPass = type == kBiquadType ? 0 : 1;
    auto r = Filter(type, static_cast<std::uint16_t>(lowPass | kMapQuadratic | Stages(field)), 0.25f, 0.2f);
    // 1/16 cycle lies above the 1/32 cutoff, so each stage attenuates it.
    return SineGain(*r, 1.0 / 16.0);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.type << " field " << row.field);
    const double one = gain(row.type, 0);
    // A single stage must already attenuate clearly, or the power law below could not tell
    // different stage counts apart.
    ASSERT_LT(one, 0.8);
    // The tolerance is 1% relative to the expected cascade gain.
    EXPECT_NEAR(gain(row.type, row.field), std::pow(one, row.stages), 0.01 * std::pow(one, row.stages));
  }
}

TEST(SvFilter, ResonanceOneRingsAndZeroDamps) {
  struct Row {
    float resonance;
    double damping;
    bool rings;
  } rows[] = {{1.0f, 0.0, true}, {0.0f, kMaxCutoff, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.resonance);
    auto r = Filter(kSvFilterType, 4 | kMapQuadratic, 0.25f, row.resonance);
    Node* in = r->node->inputs[0];
    const std::vector<Stereo> out =
        r->Run(41000, [&](std::uint32_t i, Node&) { in->out = Stereo::Both(i == 0 ? 1.0 : 0.0); });
    EXPECT_EQ(StateOf<SvFilterState>(*r->node).dampingCoef.l, row.damping);
    double early = 0.0, late = 0.0;
    for (int i = 1000; i < 2000; ++i) early = std::max(early, std::fabs(out[i].l));
    for (int i = 40000; i < 41000; ++i) late = std::max(late, std::fabs(out[i].l));
    if (row.rings) {
      EXPECT_GT(late, 0.5 * early);
    } else {
      EXPECT_LT(late, 1e-9);
    }
  }
}

TEST(Filters, BeforeTheFirstControlTick) {
  // First evaluated on sample clock 2: no coefficients until clock 17.
  auto biquad = Filter(kBiquadType, 0 | kMapQuadratic, 0.25f, 0.0f);
  auto highPass = Filter(kSvFilterType, 2 | kMapQuadratic, 0.25f, 0.0f);
  for (test::NodeHarness* r : {biquad.get(), highPass.get()}) {
    // Output i is computed at clock 2 + i, so index 15 is the first sample at clock 17.
    r->engine->sampleClock = 2;
    Node* in = r->node->inputs[0];
    const std::vector<Stereo> out =
        r->Run(20, [&](std::uint32_t i, Node&) { in->out = Stereo::Both(1.0 + i); });
    // Until then the biquad outputs 0, while the high-pass state-variable filter passes its input
    // 1 + i unchanged.
    for (int i = 0; i < 15; ++i) EXPECT_EQ(out[i].l, r == biquad.get() ? 0.0 : 1.0 + i) << i;
    EXPECT_NE(out[15].l, r == biquad.get() ? 0.0 : 16.0);
  }
}

// The rows show the limits: a biquad needs four inputs and a stage field of at most 6, and a
// state-variable filter needs three inputs and a field of at most 4.
TEST(Filters, ValidatorRejectsStagesBeyondTheState) {
  struct Row {
    int type;
    std::uint16_t params;
    int inputs;
    bool valid;
  } rows[] = {
      {kBiquadType, Stages(6), 4, true},  {kBiquadType, Stages(7), 4, false}, {kBiquadType, Stages(15), 4, false},
      {kBiquadType, 0, 3, false},         {kSvFilterType, Stages(4), 3, true}, {kSvFilterType, Stages(5), 3, false},
      {kSvFilterType, 0, 2, false},
  };
  for (const Row& row : rows) {
    PatchBuilder b;
    Ref x = b.Add(row.type, std::vector<Ref>(row.inputs, b.Const(0.5f)), {row.params});
    // The filter is summed with the mix under the root, so the built image contains it.
    b.Root(kSumType, {b.Mix(), x});
    const BuiltPatch patch = b.Build();
    ValidationError error;
    EXPECT_EQ(ValidateImage(patch.image.data(), patch.image.size(), patch.header, &error), row.valid)
        << row.type << " " << row.params << " " << error.Text();
  }
}

// The renderer clamps any stage field beyond the state to the largest allowed one, so the output
// matches it sample for sample.
TEST(Filters, StageFieldsBeyondTheStateStayInside) {
  struct Row {
    int type;
    int field, same;  // the field renders exactly like `same`
  } rows[] = {{kBiquadType, 7, 6}, {kBiquadType, 15, 6}, {kSvFilterType, 5, 4}, {kSvFilterType, 15, 4}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.field);
    auto render = [&](int field) {
      auto r = Filter(row.type, static_cast<std::uint16_t>(1 | kMapQuadratic | Stages(field)), 0.5f, 0.2f);
      Node* in = r->node->inputs[0];
      std::vector<double> out;
      // An impulse train: 1.0 every seventh sample and 0.0 otherwise.
      for (const Stereo& s : r->Run(256, [&](std::uint32_t i, Node&) { in->out = Stereo::Both(i % 7 == 0); }))
        out.push_back(s.l);
      return out;
    };
    EXPECT_EQ(render(row.field), render(row.same));
  }
}

// Noise through a two-stage resonant low-pass swept by an LFO, plus a two-stage
// state-variable band-pass; the lanes get different noise.
TEST(Filters, Golden) {
  PatchBuilder b;
  Ref noise = b.Add(kNoiseType, {b.Const(0.0f), b.Const(0.5f)});
  Ref lfo = b.Add(kOscillatorType, {b.Const(1.5f), b.Const(0.0f), b.Const(0.5f), b.Const(0.5f)}, {3});
  Ref cutoff = b.Add(kAddType, {lfo, b.Const(0.3f)});
  Ref low = b.Add(kBiquadType, {noise, cutoff, b.Const(0.15f), b.Const(0.75f)}, {Stages(1)});
  // Band-pass mix bit, two stages, and a different cutoff on each lane.
  Ref band = b.Add(kSvFilterType, {noise, b.Const(0.4f, 0.6f), b.Const(0.8f)}, {4 | kMapQuadratic | Stages(1)});
  Ref x = b.Add(kSumType, {low, band});
  test::ExpectGolden("filters", test::RenderProbe(b, x, 2048));
}

}  // namespace
}  // namespace exemusic
