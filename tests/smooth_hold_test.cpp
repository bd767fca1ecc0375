#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "node_harness.h"
#include "nodes/filters.h"
#include "nodes/oscillators.h"
#include "nodes/smooth_hold.h"
#include "test_util.h"

namespace exemusic {
namespace {


const std::uint16_t kGate = test::FieldBits(kSmoothHoldType, "gate"), kQuadratic = kMapQuadratic, kKeyTrack = kMapKeyTrack;

// Inputs 0 (signal) and 1 (rate or gate) are stereo constants of their own, for feeding.
std::unique_ptr<test::NodeHarness> Hold(std::uint16_t params, float rate, float smoothing, double increment = 0.0) {
  PatchBuilder b;
  Ref x = b.Add(kSmoothHoldType, {b.Const(0.0f, 0.0f), b.Const(rate, rate), b.Const(smoothing)}, {params});
  auto r = std::make_unique<test::NodeHarness>(b, x);
  r->voice().increment = Stereo::Both(increment);
  return r;
}

// Feeds input 0 with `signal(i)` and returns the left lane.
std::vector<double> Feed(test::NodeHarness& r, int samples, double (*signal)(std::uint32_t)) {
  Node* in = r.node->inputs[0];
  std::vector<double> out;
  for (const Stereo& s : r.Run(samples, [&](std::uint32_t i, Node&) { in->out = Stereo::Both(signal(i)); }))
    out.push_back(s.l);
  return out;
}

double Index(std::uint32_t i) { return 1.0 + i; }

int ValuesTaken(const std::vector<double>& out) {
  int changes = 0;
  for (std::size_t i = 0; i < out.size(); ++i) changes += (i == 0 ? out[i] != 0.0 : out[i] != out[i - 1]);
  return changes;
}

TEST(SmoothHold, QuadraticRateGivesAStaircase) {
  auto r = Hold(kQuadratic, 0.5f, 0.0f);  // rate 0.25: a value every fourth sample
  const std::vector<double> out = Feed(*r, 64, Index);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(out[i], 1.0 + (i / 4) * 4) << i;
}

TEST(SmoothHold, RatesTakeValuesAsOftenAsTheyShould) {
  struct Row {
    const char* what;
    std::uint16_t params;
    float rate;
    double increment;
    int low, high;  // values taken in 1000 samples
  } rows[] = {
      {"exponential 1.0: nearly every sample", 0, 1.0f, 0.0, 995, 999},
      {"quadratic 1.0 is clamped the same way", kQuadratic, 1.0f, 0.0, 995, 999},
      {"voice pitch: once per cycle", kKeyTrack, 0.25f, 0.01, 10, 10},
      {"an octave up: twice per cycle", kKeyTrack, 0.34375f, 0.01, 20, 20},
      {"rate 0: the first value only", kQuadratic, 0.0f, 0.0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = Hold(row.params, row.rate, 0.0f, row.increment);
    const int taken = ValuesTaken(Feed(*r, 1000, Index));
    EXPECT_GE(taken, row.low);
    EXPECT_LE(taken, row.high);
  }
}

TEST(SmoothHold, GateTracksWhileLowAndHoldsWhileHigh) {
  auto r = Hold(kGate, 0.0f, 1.0f);  // smoothing makes no difference beyond rounding in gate mode
  Node* gate = r->node->inputs[1];
  Node* in = r->node->inputs[0];
  const std::vector<Stereo> out = r->Run(40, [&](std::uint32_t i, Node&) {
    in->out = Stereo::Both(1.0 + i);
    gate->out = Stereo::Both(i < 10 || i >= 30 ? 0.0 : 0.5);
  });
  for (int i = 0; i < 40; ++i) EXPECT_NEAR(out[i].l, i < 10 || i >= 30 ? 1.0 + i : 10.0, 1e-9) << i;
}

TEST(SmoothHold, FullSmoothingGlidesAlongARaisedCosine) {
  // Rate 0.25; input 0 steps from 0 to 1 at sample 3, just before the take at sample 4.
  auto r = Hold(kQuadratic, 0.5f, 1.0f);
  const std::vector<double> out = Feed(*r, 12, [](std::uint32_t i) { return i >= 3 ? 1.0 : 0.0; });
  for (int i = 4; i < 8; ++i) {
    const double t = (i - 3) / 4.0;  // the period's phase counts down from 0.75
    EXPECT_NEAR(out[i], (1.0 - std::cos(std::numbers::pi * t)) / 2.0, 2e-3) << i;
  }
  EXPECT_NEAR(out[8], 1.0, 1e-9);  // previous and held are both 1 now

  // Half smoothing starts halfway between the previous value and the new one.
  auto half = Hold(kQuadratic, 0.5f, 0.5f);
  const std::vector<double> h = Feed(*half, 12, [](std::uint32_t i) { return i >= 3 ? 1.0 : 0.0; });
  for (int i = 4; i < 8; ++i) EXPECT_NEAR(h[i], (out[i] + 1.0) / 2.0, 1e-12) << i;
}

// A saw held at a rate that steps between lanes, with half smoothing.
TEST(SmoothHold, Golden) {
  PatchBuilder b;
  Ref saw = b.Add(kSuperOscillatorType, {b.Const(0.01f), b.Const(0.0f), b.Const(1.0f), b.Const(0.0f), b.Const(0.0f), b.Const(1.0f)},
                  {1});
  Ref x = b.Add(kSmoothHoldType, {saw, b.Const(0.2f, 0.35f), b.Const(0.5f)}, {kQuadratic});
  test::ExpectGolden("smooth_hold", test::RenderProbe(b, x, 1024));
}

}  // namespace
}  // namespace exemusic
