/*
 * Checks the shaper node through one-node patches: each probe feeds constant input, amount and
 * level, passes the mode as the node's parameter, and renders through the test harness. Three
 * checks follow: a table of points on each curve, silence before the first control tick, and a
 * golden render of every curve mode.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "nodes/shaper.h"
#include "node_harness.h"
#include "test_util.h"
#include "nodes/arithmetic.h"
#include "nodes/oscillators.h"

namespace exemusic {
namespace {


constexpr float kHalfLevel = 0.703125f;  // 0.75 - 6/128: L = 1/2

// The input constant holds the same value in both lanes, so each probe also checks that the right
// lane equals the left.
test::NodeHarness ShaperProbe(int mode, float amount, float level, float input) {
  PatchBuilder b;
  Ref x = b.Add(kShaperType, {b.Const(input, input), b.Const(amount), b.Const(level)}, {static_cast<std::uint16_t>(mode)});
  return test::NodeHarness(b, x);
}

TEST(Shaper, CurvesAtQuotedPoints) {
  // Per the mode 2 rows, inputs 0.3 and 0.4 give one and two steps, -0.1 gives exactly zero and
  // -0.2 gives minus one step.
  const double step = 0.25 + 1.0000003385357559e-05;  // mode 2, amount 0.5
  // A tolerance of 0.0 demands an exact match; modes 4 and 6 have no curve and must output exactly
  // zero.
  struct Row {
    int mode;
    float amount, level, input;
    double want, tolerance;
  } rows[] = {
      {0, 0.0f, 0.75f, 0.3f, 0.3f, 1e-9},   // straight line
      {0, 0.5f, 0.75f, 1.0f, 1.0, 1e-9},    // (1, 1) lies on every curve
      {0, 0.5f, 0.75f, -1.0f, -1.0, 1e-9},
      {0, 0.5f, 0.75f, 0.5f, 0.8535534, 1e-6},  // k = 2 sqrt(0.5) / (1 - sqrt(0.5))
      {0, 0.25f, 0.75f, 0.5f, 0.75, 1e-9},  // s = 0.5, k = 2
      {1, 0.5f, 0.75f, 0.25f, 0.1, 1e-6},   // k = -2/3
      {1, 0.5f, 0.75f, 2.0f, 2.0, 1e-9},    // straight beyond full scale
      {2, 0.5f, 0.75f, 0.3f, step, 1e-9},
      {2, 0.5f, 0.75f, 0.4f, 2 * step, 1e-9},
      {2, 0.5f, 0.75f, -0.1f, 0.0, 0.0},
      {2, 0.5f, 0.75f, -0.2f, -step, 1e-9},
      {3, 0.0f, 0.75f, 0.5f, 0.5, 1e-9},
      {3, 0.0f, 0.75f, 1.5f, 1.0, 1e-9},  // L = FastExp2(0) is 1 - 3e-11
      {3, 0.0f, 0.75f, -3.0f, -1.0, 1e-9},
      {3, 1.0f, 0.75f, 0.001f, 0.256, 1e-6},  // drive 256
      {3, 0.0f, kHalfLevel, 0.6f, 0.5, 1e-9},  // twice into the clip, half out of it
      {5, 0.0f, 0.75f, 0.7f, 0.7f, 1e-9},
      {5, 0.25f, 0.75f, 0.125f, -0.125, 2e-4},  // x cos(8 pi x) at 1/8
      {4, 0.5f, 0.75f, 0.5f, 0.0, 0.0},  // no curve
      {6, 0.5f, 0.75f, 0.5f, 0.0, 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << row.mode << " amount " << row.amount << " input " << row.input);
    test::NodeHarness p = ShaperProbe(row.mode, row.amount, row.level, row.input);
    // One sample is enough because every input is constant.
    const Stereo out = p.Run(1)[0];
    EXPECT_NEAR(out.l, row.want, row.tolerance);
    EXPECT_EQ(out.l, out.r);
  }
}

TEST(Shaper, SilentUntilTheFirstControlTick) {
  for (int mode : {0, 1, 2, 3, 5}) {
    SCOPED_TRACE(mode);
    test::NodeHarness p = ShaperProbe(mode, 0.3f, 0.75f, 0.4f);
    // Starting the clock at 2 makes the 16 samples cover clocks 2 to 17.
    p.engine->sampleClock = 2;
    const std::vector<Stereo> out = p.Run(16);  // clocks 2..17
    // Both lanes must hold all-zero bits at every clock up to 16; the sample at clock 17 must not
    // be zero.
    for (int i = 0; i < 15; ++i) ASSERT_EQ(Bits(out[i].l) | Bits(out[i].r), 0u) << i;
    EXPECT_NE(out[15].l, 0.0);
  }
}

// A sine through each curve, with the amount swept by a slow saw.
TEST(Shaper, Golden) {
  // Each mode's 512 frames are appended in the order 0, 1, 2, 3, 5, and the golden data depends on
  // that order.
  std::vector<float> frames;
  for (int mode : {0, 1, 2, 3, 5}) {
    PatchBuilder b;
    Ref sine = b.Add(kSuperOscillatorType, {b.Const(0.02f), b.Const(0.0f), b.Const(1.0f), b.Const(0.0f), b.Const(0.0f),
                              b.Const(1.2f, 0.8f)},
                     {0});
    Ref sweep = b.Add(kSuperOscillatorType, {b.Const(0.002f), b.Const(0.0f), b.Const(1.0f), b.Const(0.0f), b.Const(0.0f),
                               b.Const(0.5f)},
                      {1});
    Ref amount = b.Add(kAddType, {sweep, b.Const(0.5f)});
    Ref x = b.Add(kShaperType, {sine, amount, b.Const(0.78f)}, {static_cast<std::uint16_t>(mode)});
    const std::vector<float> part = test::RenderProbe(b, x, 512);
    frames.insert(frames.end(), part.begin(), part.end());
  }
  test::ExpectGolden("shaper", frames);
}

}  // namespace
}  // namespace exemusic
