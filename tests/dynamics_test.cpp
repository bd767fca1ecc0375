#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/render.h"
#include "node_harness.h"
#include "nodes/dynamics.h"

namespace exemusic {
namespace {

using test::NodeHarness;


TEST(Dynamics, SmoothCoefAndLevelDb) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double t, floor, scale, samples;  // the coefficient closes 99 % in `samples`
  } cases[] = {
      {10.0 / 128.0, 0.0010000001639127731, 1.0, 441.0},
      {10.0 / 128.0, 0.0010000001639127731, 10.0, 4410.0},
      {0.0, 0.0010000001639127731, 1.0, 0.0010000001639127731 * 5644.796875},   // the floor
      {-1.0, 1.0000003385357559e-05, 10.0, 1.0000003385357559e-05 * 56447.96875},
      {nan, 0.0010000001639127731, 1.0, 0.0010000001639127731 * 5644.796875},   // NaN takes the floor
  };
  for (const Case& c : cases) {
    Stereo coef;
    InRenderMode([&] { coef = SmoothCoef(Stereo::Both(c.t), c.floor, c.scale); });
    EXPECT_NEAR(coef.l, std::pow(0.01, 1.0 / c.samples), 1e-7) << "t " << c.t;
    EXPECT_EQ(coef.l, coef.r);
  }
  Stereo full, silent, half;
  InRenderMode([&] {
    full = LevelDb({1.0, -1.0});
    silent = LevelDb({0.0, -0.0});
    half = LevelDb({0.5, -0.25});
  });
  EXPECT_NEAR(full.l, 0.0, 1e-4);
  EXPECT_EQ(full.l, full.r);
  EXPECT_NEAR(silent.l, -99.66, 0.01);
  EXPECT_NEAR(half.l, -6.0, 1e-3);
  EXPECT_NEAR(half.r, -12.0, 1e-3);
}

// A step from 0 to 1 and back: 99 % of the way in the attack time, and in ten times the
// release time on the way down.
TEST(Dynamics, FollowerAttackAndRelease) {
  NodeHarness h(kFollowerType, 3);
  h.SetIn(1, 10.0 / 128.0);
  h.SetIn(2, 10.0 / 128.0);
  std::vector<double> out;
  InRenderMode([&] {
    h.In(0) = {1.0, -1.0};  // magnitudes are followed
    for (int i = 0; i < 8000; ++i) out.push_back(h.Step().r);
    h.SetIn(0, 0.0);
    for (int i = 0; i < 4410; ++i) out.push_back(h.Step().l);
  });
  EXPECT_LT(out[439], 0.99);
  EXPECT_NEAR(out[440], 0.99, 1e-6);  // after 441 samples
  EXPECT_NEAR(out.back(), 0.01, 1e-6);
  EXPECT_GT(out[8000 + 4408], 0.01);
}

TEST(Dynamics, DcFilter) {
  struct Case {
    double pole, decay;
  } cases[] = {{0.995, 0.995}, {1.0, 0.9999475479125977}, {2.0, 0.9999475479125977}};
  for (const Case& c : cases) {
    NodeHarness h(kDcFilterType, 2);
    h.SetIn(1, c.pole);
    std::vector<double> out;
    InRenderMode([&] {
      h.SetIn(0, 1.0);
      for (int i = 0; i < 4; ++i) out.push_back(h.Step().l);
    });
    EXPECT_EQ(out[0], 1.0) << c.pole;
    EXPECT_EQ(out[1], c.decay) << c.pole;
    EXPECT_DOUBLE_EQ(out[2], c.decay * c.decay) << c.pole;
  }
  // The offset goes, the changes pass.
  NodeHarness h(kDcFilterType, 2);
  h.SetIn(1, 0.99);
  double settled = 0.0, step = 0.0;
  InRenderMode([&] {
    h.SetIn(0, 0.3);
    for (int i = 0; i < 5000; ++i) settled = h.Step().l;
    h.SetIn(0, 0.8);
    step = h.Step().l;
  });
  EXPECT_NEAR(settled, 0.0, 1e-12);
  EXPECT_NEAR(step, 0.5, 1e-12);
}

// Static gain with a steady detector: T = (threshold - 0.75) × 128 level units,
// R = 2^(6 × slope input); the gain applies above T when R <= 1, at or below it when R > 1.
TEST(Dynamics, CompressorStaticGain) {
  const double compress = -1.0 / 6.0, expand = 1.0 / 6.0;
  auto amplitude = [](double level) { return std::exp2(level / 6.0) - 1.0000003385357559e-05; };
  struct Case {
    const char* what;
    double threshold, slope;
    Stereo detectorLevel, gain;
  } cases[] = {
      {"2:1 above, unchanged below", 0.59375, compress, {-10.0, -30.0}, {std::exp2(-5.0 / 6.0), 1.0}},
      {"slope 0 leaves the signal", 0.59375, 0.0, {-10.0, -2.0}, {1.0, 1.0}},
      {"1:2 expander below", 0.59375, expand, {-30.0, -10.0}, {std::exp2(-10.0 / 6.0), 1.0}},
      {"silent detector", 0.59375, compress, {-200.0, -200.0}, {1.0, 1.0}},
  };
  for (const Case& c : cases) {
    NodeHarness h(kCompressorType, 6);
    h.SetIn(2, c.threshold);
    h.SetIn(3, c.slope);
    h.SetIn(4, 0.0);
    h.SetIn(5, 0.0);
    h.In(1) = {amplitude(c.detectorLevel.l), amplitude(c.detectorLevel.r)};
    h.SetIn(0, 0.5);
    Stereo out;
    InRenderMode([&] {
      for (int i = 0; i < 64; ++i) out = h.Step();
    });
    // The level detector's logarithm is good to about 1e-4 level units.
    EXPECT_NEAR(out.l / 0.5, c.gain.l, 2e-5) << c.what;
    EXPECT_NEAR(out.r / 0.5, c.gain.r, 2e-5) << c.what;
  }
}

// The compressor's time constants, read from its gain alone: with R = 0.5 and a threshold
// far below, gain = 2^(-(envelope - T) / 12), so envelope = T - 12 log2(gain). From a
// settled silent detector a step to level -10 closes 99 % of the gap in the attack time
// (10/128: 441 samples), and the way back takes ten times the release time (4410).
TEST(Dynamics, CompressorAttackAndReleaseTimes) {
  constexpr double kThreshold = -120.0;
  NodeHarness h(kCompressorType, 6);
  h.SetIn(0, 1.0);
  h.SetIn(2, 0.75 + kThreshold / 128.0);
  h.SetIn(3, -1.0 / 6.0);
  h.SetIn(4, 10.0 / 128.0);
  h.SetIn(5, 10.0 / 128.0);
  auto envelope = [&] { return kThreshold - 12.0 * std::log2(h.Step().l); };
  double silent = 0.0, loud = 0.0;
  std::vector<double> rise, fall;
  InRenderMode([&] {
    h.SetIn(1, 0.0);
    for (int i = 0; i < 30000; ++i) silent = envelope();
    h.SetIn(1, std::exp2(-10.0 / 6.0) - 1.0000003385357559e-05);  // level -10
    for (int i = 0; i < 30000; ++i) rise.push_back(loud = envelope());
    h.SetIn(1, 0.0);
    for (int i = 0; i < 4500; ++i) fall.push_back(envelope());
  });
  EXPECT_NEAR(silent, -99.66, 0.01);
  EXPECT_NEAR(loud, -10.0, 0.005);  // the logarithm and exponential are good to a few thousandths
  auto closed = [&](double v, double from, double to) { return (v - from) / (to - from); };
  EXPECT_LT(closed(rise[439], silent, loud), 0.99);
  EXPECT_NEAR(closed(rise[440], silent, loud), 0.99, 1e-4);  // after 441 samples
  EXPECT_NEAR(closed(rise[43], silent, loud), 1.0 - std::pow(0.01, 44.0 / 441.0), 1e-4);
  EXPECT_LT(closed(fall[4408], loud, silent), 0.99);
  EXPECT_NEAR(closed(fall[4409], loud, silent), 0.99, 1e-4);  // after 4410 samples
}

TEST(Dynamics, Goldens) {
  struct Case {
    const char* name;
    int type;
  } cases[] = {{"follower", kFollowerType}, {"dc_filter", kDcFilterType}, {"compressor", kCompressorType}};
  for (const Case& c : cases) {
    PatchBuilder b;
    const Ref saw = test::Saw(b, b.Const(0.013f, 0.0021f));
    const Ref slow = test::Saw(b, b.Const(0.0007f, 0.0011f));
    const Ref swell = b.Add(kMultiplyType, {saw, slow});  // a saw whose level rises and falls
    Ref node;
    if (c.type == kFollowerType) node = b.Add(kFollowerType, {swell, b.Const(2.0f / 128), b.Const(1.0f / 128)});
    if (c.type == kDcFilterType) node = b.Add(kDcFilterType, {b.Add(kAddType, {swell, b.Const(0.3f)}), b.Const(0.98f, 0.995f)});
    if (c.type == kCompressorType)
      node = b.Add(kCompressorType, {saw, swell, b.Const(0.65f), b.Const(-0.1f, 0.12f), b.Const(1.0f / 128),
                                 b.Const(2.0f / 128)});
    test::ExpectGolden(c.name, test::RenderProbe(b, node, 2048));
  }
}

}  // namespace
}  // namespace exemusic
