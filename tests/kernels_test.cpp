#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/kernels.h"
#include "engine/render.h"

namespace exemusic {
namespace {

// Kernels are exact only under the render mode; every check runs inside it.
TEST(Kernels, ExactValuesUnderRenderMode) {
  struct Results {
    double exp0, exp1, expHalf, log1, log2, logHalf, log0, sin0;
    Stereo r1, r2;
    double tempoLow, tempoHalf, tempo999, tempoOne, tempoBig, tempoNaN;
  } r{};
  InRenderMode([&] {
    r.exp0 = FastExp2(0.0);
    r.exp1 = FastExp2(1.0);
    r.expHalf = FastExp2(-0.5);
    r.log1 = FastLog2(1.0);
    r.log2 = FastLog2(2.0);
    r.logHalf = FastLog2(0.5);
    r.log0 = FastLog2(0.0);
    r.sin0 = FastSin(0.0);
    RandomState s;
    r.r1 = StereoRandom(s);
    r.r2 = StereoRandom(s);
    const Stereo tempo{100.0, 100.0};
    r.tempoLow = TempoSamples({-3.0, -3.0}, tempo).l;
    r.tempoHalf = TempoSamples({0.5, 0.5}, tempo).l;
    r.tempo999 = TempoSamples({0.999, 0.999}, tempo).l;
    r.tempoOne = TempoSamples({1.0, 1.0}, tempo).l;
    r.tempoBig = TempoSamples({7.0, 7.0}, tempo).l;
    r.tempoNaN = TempoSamples({std::nan(""), 0.0}, tempo).l;
  });
  EXPECT_EQ(r.exp0, 0.9999999999708962);
  EXPECT_EQ(r.exp1, 1.9999999999417923);
  EXPECT_NEAR(r.expHalf, 0.7071067811865476, 2e-5);
  EXPECT_EQ(r.log1, 0.0);
  EXPECT_NEAR(r.log2, 1.0, 1e-8);
  EXPECT_NEAR(r.logHalf, -1.0, 1e-8);
  EXPECT_EQ(r.log0, -1023.0);
  EXPECT_EQ(r.sin0, 0.0);
  EXPECT_EQ(r.r1.l, 0.23358099116012454);
  EXPECT_EQ(r.r1.r, 7.453840225934982e-06);
  EXPECT_EQ(r.r2.l, 1999147289 * 4.656612873077393e-10);
  EXPECT_EQ(r.r2.r, 256224049 * 4.656612873077393e-10);
  EXPECT_EQ(r.tempoLow, 826.875);
  EXPECT_NEAR(r.tempoHalf, 35280.0, 0.01);
  EXPECT_EQ(r.tempo999, 5.0 * 26460.0);
  EXPECT_EQ(r.tempoOne, 185220.0);
  EXPECT_EQ(r.tempoBig, 185220.0);
  EXPECT_EQ(r.tempoNaN, 826.875);  // a NaN reads the first entry, never outside the table
}

// The packed kernels give each lane the scalar kernel's bits, for ordinary and awkward
// arguments alike (signed zeros, denormals, huge values, infinities, NaN).
TEST(Kernels, PackedKernelsMatchTheScalarOnesBitForBit) {
  const double values[] = {0.0,    -0.0,    1.0,     -1.0,    0.5,      -0.5,     3.0e-310, -3.0e-310,
                           1.0e-5, 123.456, -77.25,  1023.9,  -1074.5,  2000.0,   -2000.0,  1.0e300,
                           -1.0e300, 7.0,   6.283185307169333, -3.14159, HUGE_VAL, -HUGE_VAL, std::nan("")};
  // For each argument v (left lane) and -v (right lane): scalar and packed results.
  struct Row {
    double in;
    Stereo scalar[3], packed[3];  // sine, exp2, log2
  };
  std::vector<Row> rows;
  InRenderMode([&] {
    for (double v : values) {
      const Stereo in{v, -v};
      rows.push_back({v,
                      {FastSin(in), FastExp2(in), FastLog2(in)},
                      {packed::ToStereo(packed::FastSin(packed::Load(in))),
                       packed::ToStereo(packed::FastExp2(packed::Load(in))),
                       packed::ToStereo(packed::FastLog2(packed::Load(in)))}});
    }
  });
  // Which NaN comes out (its sign and payload) depends on the order the compiler gives the
  // operands of a commutative operation, not on the arithmetic; a NaN matches any NaN.
  auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || Bits(a) == Bits(b); };
  const char* names[3] = {"sine", "exp2", "log2"};
  for (const Row& r : rows) {
    for (int k = 0; k < 3; ++k) {
      EXPECT_TRUE(same(r.scalar[k].l, r.packed[k].l))
          << names[k] << " of " << r.in << ": " << r.scalar[k].l << " and " << r.packed[k].l;
      EXPECT_TRUE(same(r.scalar[k].r, r.packed[k].r))
          << names[k] << " of " << -r.in << ": " << r.scalar[k].r << " and " << r.packed[k].r;
    }
  }
}

TEST(Kernels, SineShapeAndWrap) {
  double maxError = 0.0, period = 0.0, wrapped = 0.0, justAbovePi = 0.0;
  InRenderMode([&] {
    for (int i = -2000; i <= 2000; ++i) {
      double x = i * 0.01;
      double s = FastSin(x);
      if (s > 1.0 || s < -1.0) maxError = 99.0;
      maxError = std::max(maxError, std::fabs(s - std::sin(x)));
    }
    period = FastSin(1.0);
    wrapped = FastSin(1.0 + k::TwoPi);
    justAbovePi = FastSin(3.2);
  });
  EXPECT_LT(maxError, 0.0012);
  EXPECT_NEAR(period, wrapped, 1e-12);
  EXPECT_LT(justAbovePi, 0.0);
}

TEST(Kernels, BeatFractionsAreTheStoredSingles) {
  EXPECT_EQ(static_cast<double>(BeatFractions[1]), 0.0416666679084301);
  EXPECT_EQ(static_cast<double>(BeatFractions[13]), 0.6666666865348816);
  EXPECT_EQ(static_cast<double>(BeatFractions[16]), 1.3333333730697632);
  EXPECT_EQ(static_cast<double>(BeatFractions[19]), 2.6666667461395264);
  EXPECT_EQ(BeatFractions[17], BeatFractions[23]);
  EXPECT_EQ(BeatFractions[20], BeatFractions[30]);
  EXPECT_EQ(BeatFractions[32], 7.0f);
}

TEST(Kernels, RenderModeRoundsTowardZero) {
  volatile double ten = 10.0;
  double inMode = 0.0;
  InRenderMode([&] { inMode = 1.0 / ten; });
  EXPECT_EQ(Bits(inMode), 0x3FB9999999999999ull);
  EXPECT_EQ(Bits(1.0 / ten), 0x3FB999999999999Aull);  // the default mode is back
}

}  // namespace
}  // namespace exemusic
