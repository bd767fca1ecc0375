#include <gtest/gtest.h>

#include <cmath>

#include "engine/render.h"
#include "nodes/noise.h"
#include "test_util.h"

namespace exemusic {
namespace {

using test::LoadProbe;
using test::Step;


test::Probe NoiseProbe(Stereo colour, float amplitude) {
  PatchBuilder b;
  Ref x = b.Add(kNoiseType, {b.Const(static_cast<float>(colour.l), static_cast<float>(colour.r)), b.Const(amplitude)});
  return LoadProbe(b, x);
}

std::vector<Stereo> Draws(int count) {
  std::vector<Stereo> draws;
  RandomState state;
  InRenderMode([&] {
    for (int i = 0; i < count; ++i) draws.push_back(StereoRandom(state));
  });
  return draws;
}

// Mean square of the first difference over the mean square: 2 for white noise, small for
// noise whose power sits in the low frequencies.
double DifferenceRatio(const std::vector<Stereo>& v, bool right) {
  double power = 0.0, diff = 0.0;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const double x = right ? v[i].r : v[i].l, y = right ? v[i - 1].r : v[i - 1].l;
    power += x * x;
    diff += (x - y) * (x - y);
  }
  return diff / power;
}

TEST(Noise, WhiteIsTheDrawTimesAmplitudeAndLeavesThePolesAlone) {
  test::Probe p = NoiseProbe(Stereo{0.0, 0.0}, 0.5f);
  const std::vector<Stereo> out = Step(p, 100);
  const std::vector<Stereo> draws = Draws(100);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(out[i].l, draws[i].l * 0.5) << i;
    ASSERT_EQ(out[i].r, draws[i].r * 0.5) << i;
  }
  const NoiseState& s = StateOf<NoiseState>(*p.node);
  EXPECT_EQ(Bits(s.pink0.l) | Bits(s.pink1.r) | Bits(s.pink2.l), 0u);
}

TEST(Noise, NegativeZeroColourRunsThePolesButStaysWhite) {
  test::Probe p = NoiseProbe(Stereo{-0.0, 0.0}, 1.0f);
  const std::vector<Stereo> out = Step(p, 50);
  const std::vector<Stereo> draws = Draws(50);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(out[i].l, draws[i].l) << i;
    ASSERT_EQ(out[i].r, draws[i].r) << i;
  }
  EXPECT_NE(StateOf<NoiseState>(*p.node).pink0.l, 0.0);
}

TEST(Noise, PinkIsClampedAndDarkerBeyondPinkIsNot) {
  test::Probe pink = NoiseProbe(Stereo{1.0, 1.0}, 1.0f);
  const std::vector<Stereo> out = Step(pink, 20000);
  double peak = 0.0;
  for (const Stereo& s : out) peak = std::max({peak, std::fabs(s.l), std::fabs(s.r)});
  EXPECT_LE(peak, 1.0);
  EXPECT_LT(DifferenceRatio(out, false), 1.0);
  EXPECT_LT(DifferenceRatio(out, true), 1.0);
  EXPECT_GT(DifferenceRatio(Step(*std::make_unique<test::Probe>(NoiseProbe(Stereo{0.0, 0.0}, 1.0f)), 20000), false),
            1.9);

  // Colour 2.0 extrapolates: 2p - w reaches beyond the white range.
  test::Probe beyond = NoiseProbe(Stereo{2.0, 2.0}, 1.0f);
  double beyondPeak = 0.0;
  for (const Stereo& s : Step(beyond, 20000)) beyondPeak = std::max(beyondPeak, std::fabs(s.l));
  EXPECT_GT(beyondPeak, 1.0);
}

TEST(Noise, Golden) {
  PatchBuilder b;
  Ref x = b.Add(kNoiseType, {b.Const(0.5f, 1.0f), b.Const(0.8f)});
  test::ExpectGolden("noise", test::RenderProbe(b, x, 2048));
}

TEST(RandomValue, DrawsUntilTheProductIsNonzero) {
  const std::vector<Stereo> draws = Draws(64);
  // With a zero scale every call draws; the first negative draw leaves a -0.0, whose sign
  // bit makes the value final.
  int firstNegative = 0;
  while (draws[firstNegative].l >= 0.0 && draws[firstNegative].r >= 0.0) ++firstNegative;
  ASSERT_GT(firstNegative, 1);

  struct Row {
    Stereo scale;
    int draws;  // calls that draw, out of 40
    Stereo value;
  } rows[] = {
      {{1.0, 1.0}, 1, draws[0]},
      {{0.0, 1.0}, 1, {0.0, draws[0].r}},
      {{0.0, 0.0}, firstNegative + 1, draws[firstNegative] * Stereo{0.0, 0.0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.scale.l << " " << row.scale.r);
    PatchBuilder b;
    Ref x = b.Add(kRandomValueType, {b.Const(static_cast<float>(row.scale.l), static_cast<float>(row.scale.r))});
    test::Probe p = LoadProbe(b, x);
    Step(p, 40);  // the stamp plays no part: 40 calls in any samples
    RandomState expected;
    for (int i = 0; i < row.draws; ++i) StereoRandom(expected);
    EXPECT_EQ(p.engine->random.left, expected.left);
    EXPECT_EQ(p.engine->random.right, expected.right);
    EXPECT_EQ(Bits(p.node->out.l), Bits(row.value.l));
    EXPECT_EQ(Bits(p.node->out.r), Bits(row.value.r));
  }
}

}  // namespace
}  // namespace exemusic
