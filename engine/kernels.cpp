#include "kernels.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>

namespace exemusic {

const float BeatFractions[33] = {
    0.03125f,     1.0f / 24.0f, 0.046875f, 0.0625f, 1.0f / 12.0f, 0.09375f, 0.125f,
    1.0f / 6.0f,  0.1875f,      0.25f,     1.0f / 3.0f, 0.375f, 0.5f,   2.0f / 3.0f,
    0.75f,        1.0f,         4.0f / 3.0f, 1.5f,  2.0f,   8.0f / 3.0f, 3.0f,
    4.0f,         6.0f,         1.5f,      2.5f,    3.5f,   4.5f,   5.5f,
    6.5f,         7.5f,         3.0f,      5.0f,    7.0f,
};

std::int32_t ConvertToInt(double x) { return _mm_cvtsd_si32(_mm_set_sd(x)); }

static double RandomLane(std::uint32_t& seed) {
  seed = seed * static_cast<std::uint32_t>(k::RandomMultiplier);
  return static_cast<double>(static_cast<std::int32_t>(seed)) * k::RandomScale;
}

Stereo StereoRandom(RandomState& state) {
  Stereo r;
  r.l = RandomLane(state.left);
  r.r = RandomLane(state.right);
  return r;
}

double FastSin(double x) {
  double q = std::floor(x / k::TwoPi);
  x = x - q * k::TwoPi;
  if (k::Pi < x) x = x - k::TwoPi;
  // The parabola (4/pi)x - (4/pi^2)x|x| ...
  double a = x * k::SinB;
  double y = std::fabs(x) * a;
  y = y + x * k::SinA;
  // ... and its correction y + 0.225 (y|y| - y).
  double u = std::fabs(y) * y;
  u = u - y;
  u = u * k::SinC;
  return u + y;
}

double FastExp2(double x) {
  std::int32_t n = ConvertToInt(x);
  double f = x - static_cast<double>(n);
  // 2^n built straight into the exponent field; no range check, as the sound relies on.
  std::uint64_t exponent = static_cast<std::uint32_t>(n) + static_cast<std::uint32_t>(k::ExponentBias);
  double scale = FromBits(exponent << 52);
  double p = k::E0;
  p = p * f + k::E1;
  p = p * f + k::E2;
  p = p * f + k::E3;
  p = p * f + k::E4;
  p = p * f + k::E5;
  p = p * f + k::E6;
  return p * scale;
}

double FastLog2(double x) {
  std::uint64_t bits = Bits(x);
  double m = FromBits((bits & 0x000FFFFFFFFFFFFFull) | (std::uint64_t{1023} << 52));
  double e = static_cast<double>(static_cast<std::int64_t>(bits >> 52) - 1023);
  double t = (m - k::One) / (m + k::One);
  double t2 = t * t;
  double p = k::L0;
  p = p * t2 + k::L1;
  p = p * t2 + k::L2;
  p = p * t2 + k::L3;
  p = p * t2 + k::L4;
  return p * t + e;
}

Stereo FastSin(Stereo x) { return {FastSin(x.l), FastSin(x.r)}; }
Stereo FastExp2(Stereo x) { return {FastExp2(x.l), FastExp2(x.r)}; }
Stereo FastLog2(Stereo x) { return {FastLog2(x.l), FastLog2(x.r)}; }

static double TempoSamplesLane(double x, double tempo) {
  double v = Min(k::One, x);
  v = Max(0.0, v);
  std::int32_t i = ConvertToInt(v * k::ThirtyTwo);
  // A NaN selects no entry of the table; read the shortest length instead of outside it.
  if (i < 0 || i > 32) i = 0;
  double b = static_cast<double>(BeatFractions[i]);
  return ((b * k::Sixty) * k::SampleRate) / tempo;
}

Stereo TempoSamples(Stereo x, Stereo tempo) {
  return {TempoSamplesLane(x.l, tempo.l), TempoSamplesLane(x.r, tempo.r)};
}

}  // namespace exemusic
