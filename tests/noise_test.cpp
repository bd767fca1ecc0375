#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "engine/render.h"
#include "nodes/noise.h"
#include "node_harness.h"
#include "test_util.h"

namespace exemusic {
namespace {



test::NodeHarness NoiseProbe(Stereo colour, float amplitude) {
  PatchBuilder b;
  Ref x = b.Add(kNoiseType, {b.Const(static_cast<float>(colour.l), static_cast<float>(colour.r)), b.Const(amplitude)});
  return test::NodeHarness(b, x);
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
  test::NodeHarness p = NoiseProbe(Stereo{0.0, 0.0}, 0.5f);
  const std::vector<Stereo> out = p.Run(100);
  const std::vector<Stereo> draws = Draws(100);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(out[i].l, draws[i].l * 0.5) << i;
    ASSERT_EQ(out[i].r, draws[i].r * 0.5) << i;
  }
  const NoiseState& s = StateOf<NoiseState>(*p.node);
  EXPECT_EQ(Bits(s.pink0.l) | Bits(s.pink1.r) | Bits(s.pink2.l), 0u);
}

TEST(Noise, NegativeZeroColourRunsThePolesButStaysWhite) {
  test::NodeHarness p = NoiseProbe(Stereo{-0.0, 0.0}, 1.0f);
  const std::vector<Stereo> out = p.Run(50);
  const std::vector<Stereo> draws = Draws(50);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(out[i].l, draws[i].l) << i;
    ASSERT_EQ(out[i].r, draws[i].r) << i;
  }
  EXPECT_NE(StateOf<NoiseState>(*p.node).pink0.l, 0.0);
}

TEST(Noise, PinkIsClampedAndDarkerBeyondPinkIsNot) {
  test::NodeHarness pink = NoiseProbe(Stereo{1.0, 1.0}, 1.0f);
  const std::vector<Stereo> out = pink.Run(20000);
  double peak = 0.0;
  for (const Stereo& s : out) peak = std::max({peak, std::fabs(s.l), std::fabs(s.r)});
  EXPECT_LE(peak, 1.0);
  EXPECT_LT(DifferenceRatio(out, false), 1.0);
  EXPECT_LT(DifferenceRatio(out, true), 1.0);
  EXPECT_GT(DifferenceRatio(NoiseProbe(Stereo{0.0, 0.0}, 1.0f).Run(20000), false),
            1.9);

  // Colour 2.0 extrapolates: 2p - w reaches beyond the white range.
  test::NodeHarness beyond = NoiseProbe(Stereo{2.0, 2.0}, 1.0f);
  double beyondPeak = 0.0;
  for (const Stereo& s : beyond.Run(20000)) beyondPeak = std::max(beyondPeak, std::fabs(s.l));
  EXPECT_GT(beyondPeak, 1.0);
}

// Power spectral density in octave bands centred on 125 Hz .. 8 kHz, in dB: averaged
// periodograms of 4096-sample Hann-windowed segments.
std::vector<double> OctaveBandsDb(const std::vector<double>& x) {
  constexpr int kN = 4096;
  const double pi = 3.141592653589793;
  std::vector<double> density(kN / 2, 0.0);
  for (std::size_t start = 0; start + kN <= x.size(); start += kN) {
    std::vector<std::complex<double>> a(kN);
    for (int i = 0; i < kN; ++i) a[i] = x[start + i] * (0.5 - 0.5 * std::cos(2.0 * pi * i / kN));
    // Iterative radix-2 FFT.
    for (int i = 1, j = 0; i < kN; ++i) {
      int bit = kN >> 1;
      for (; j & bit; bit >>= 1) j ^= bit;
      j ^= bit;
      if (i < j) std::swap(a[i], a[j]);
    }
    for (int len = 2; len <= kN; len <<= 1) {
      const std::complex<double> w = std::polar(1.0, -2.0 * pi / len);
      for (int i = 0; i < kN; i += len) {
        std::complex<double> wk = 1.0;
        for (int k = 0; k < len / 2; ++k, wk *= w) {
          const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * wk;
          a[i + k] = u + v;
          a[i + k + len / 2] = u - v;
        }
      }
    }
    for (int k = 0; k < kN / 2; ++k) density[k] += std::norm(a[k]);
  }
  std::vector<double> bands;
  for (double centre = 125.0; centre <= 8000.0; centre *= 2.0) {
    const int lo = static_cast<int>(centre / std::sqrt(2.0) * kN / 44100.0);
    const int hi = static_cast<int>(centre * std::sqrt(2.0) * kN / 44100.0);
    double sum = 0.0;
    for (int k = lo; k < hi; ++k) sum += density[k];
    bands.push_back(10.0 * std::log10(sum / (hi - lo)));
  }
  return bands;
}

// Pink noise has equal power per octave: its density falls by 3.01 dB per octave. Over
// seven octave bands of six seconds of it the fitted slope is within 0.15 dB of that and
// every band within 0.5 dB of the line (the filter's own ripple); white noise is flat.
TEST(Noise, PinkFallsThreeDecibelsPerOctave) {
  for (double colour : {1.0, 0.0}) {
    SCOPED_TRACE(colour);
    test::NodeHarness p = NoiseProbe(Stereo{colour, colour}, 1.0f);
    std::vector<double> left;
    for (const Stereo& s : p.Run(1 << 18)) left.push_back(s.l);
    const std::vector<double> bands = OctaveBandsDb(left);
    // The least-squares line through the bands, and each band's distance from it.
    const double n = static_cast<double>(bands.size()), meanK = (n - 1.0) / 2.0;
    double meanDb = 0.0, covariance = 0.0, variance = 0.0;
    for (double db : bands) meanDb += db / n;
    for (std::size_t k = 0; k < bands.size(); ++k) {
      covariance += (static_cast<double>(k) - meanK) * (bands[k] - meanDb);
      variance += (static_cast<double>(k) - meanK) * (static_cast<double>(k) - meanK);
    }
    const double slope = covariance / variance;
    EXPECT_NEAR(slope, colour == 1.0 ? -10.0 * std::log10(2.0) : 0.0, 0.15);
    for (std::size_t k = 0; k < bands.size(); ++k)
      EXPECT_NEAR(bands[k], meanDb + slope * (static_cast<double>(k) - meanK), 0.5) << "octave " << k;
  }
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
    test::NodeHarness p = test::NodeHarness(b, x);
    p.Run(40);  // the stamp plays no part: 40 calls in any samples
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
