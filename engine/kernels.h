// The shared numeric kernels. Their exact results are part of the sound: every constant
// is the exact stored double and every operation runs in the stated order, per lane.
// They are meant to run under the render thread's rounding mode (toward zero).
#pragma once

#include <emmintrin.h>
#ifdef __SSE4_1__
#include <smmintrin.h>
#endif

#include <cmath>
#include <cstdint>

#include "stereo.h"

namespace exemusic {

namespace k {
// Several constants have their low 16 or 32 mantissa bits cleared; these are the exact
// doubles, written as decimals so that no compile-time folding can round them differently.
inline constexpr std::int32_t RandomMultiplier = 16007;
inline constexpr double RandomScale = 4.656612873077393e-10;  // 2^-31
inline constexpr double Pi = 3.1415926535846666;
inline constexpr double TwoPi = 6.283185307169333;
inline constexpr double SinA = 1.273239544723765;
inline constexpr double SinB = -0.40528473456652137;
inline constexpr double SinC = 0.22499990463256836;
inline constexpr double E0 = 0.00015465324084118492;
inline constexpr double E1 = 0.001339529154378738;
inline constexpr double E2 = 0.009618039911742926;
inline constexpr double E3 = 0.05550340654008323;
inline constexpr double E4 = 0.24022651101404335;
inline constexpr double E5 = 0.693147200072417;
inline constexpr double E6 = 0.9999999999708962;
inline constexpr double L0 = 0.41098153827988426;
inline constexpr double L1 = 0.4021554831706453;
inline constexpr double L2 = 0.5775501462703687;
inline constexpr double L3 = 0.9617878060016665;
inline constexpr double L4 = 2.8853901278343983;
inline constexpr double One = 1.0;
inline constexpr double ThirtyTwo = 32.0;
inline constexpr double Sixty = 60.0;
inline constexpr double SampleRate = 44100.0;
// 1/12 with the low 32 mantissa bits cleared: semitones to octaves.
inline constexpr double Twelfth = 0.08333331346511841;
// Half the stored pi: added to a phase, it turns FastSin into a cosine.
inline constexpr double HalfPi = 1.5707963267923333;
inline constexpr int ExponentBias = 1023;
}  // namespace k

// Note lengths in beats (singles widened), selected by TempoSamples.
extern const float BeatFractions[33];

// Two 32-bit seeds, one per lane; the left starts at 31337, the right at 1.
struct RandomState {
  std::uint32_t left = 31337;
  std::uint32_t right = 1;
};

// Converts with the current rounding mode (truncation under the render mode), as the
// processor's conversion does; out-of-range values give 0x80000000.
inline std::int32_t ConvertToInt(double x) { return _mm_cvtsd_si32(_mm_set_sd(x)); }

// The kernels are defined here, not in kernels.cpp, so that every node inlines them: they
// run several times per node and sample.
inline double RandomLane(std::uint32_t& seed) {
  seed = seed * static_cast<std::uint32_t>(k::RandomMultiplier);
  return static_cast<double>(static_cast<std::int32_t>(seed)) * k::RandomScale;
}

inline Stereo StereoRandom(RandomState& state) {
  Stereo r;
  r.l = RandomLane(state.left);
  r.r = RandomLane(state.right);
  return r;
}

inline double FastSin(double x) {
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

inline double FastExp2(double x) {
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

inline double FastLog2(double x) {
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

inline Stereo FastSin(Stereo x) { return {FastSin(x.l), FastSin(x.r)}; }

#ifdef __SSE4_1__
// Both lanes in one register: the same operations in the same order as the scalar
// kernels, so every lane's bits are the same; for the nodes that run several times per
// sample. (SSE4.1 for the floor; only the engine is built with it.)
namespace packed {
using Lanes = __m128d;
inline Lanes Load(const Stereo& s) { return _mm_load_pd(&s.l); }
inline void Store(Stereo& s, Lanes v) { _mm_store_pd(&s.l, v); }
inline Stereo ToStereo(Lanes v) {
  Stereo s;
  Store(s, v);
  return s;
}
inline Lanes Both(double v) { return _mm_set1_pd(v); }
// min(a, b) = a < b ? a : b and max(a, b) = a > b ? a : b, NaN rule included.
inline Lanes Min(Lanes a, Lanes b) { return _mm_min_pd(a, b); }
inline Lanes Max(Lanes a, Lanes b) { return _mm_max_pd(a, b); }
inline Lanes Abs(Lanes a) { return _mm_andnot_pd(_mm_set1_pd(-0.0), a); }
inline Lanes Floor(Lanes a) { return _mm_round_pd(a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
// Per lane: where mask is set take a, elsewhere b.
inline Lanes Select(Lanes mask, Lanes a, Lanes b) { return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b)); }

inline Lanes FastSin(Lanes x) {
  const Lanes twoPi = Both(k::TwoPi);
  const Lanes q = Floor(_mm_div_pd(x, twoPi));
  x = _mm_sub_pd(x, _mm_mul_pd(q, twoPi));
  x = Select(_mm_cmplt_pd(Both(k::Pi), x), _mm_sub_pd(x, twoPi), x);
  const Lanes a = _mm_mul_pd(x, Both(k::SinB));
  Lanes y = _mm_mul_pd(Abs(x), a);
  y = _mm_add_pd(y, _mm_mul_pd(x, Both(k::SinA)));
  Lanes u = _mm_mul_pd(Abs(y), y);
  u = _mm_sub_pd(u, y);
  u = _mm_mul_pd(u, Both(k::SinC));
  return _mm_add_pd(u, y);
}

inline Lanes Polynomial(Lanes p, Lanes x, double c) { return _mm_add_pd(_mm_mul_pd(p, x), Both(c)); }

inline Lanes FastExp2(Lanes x) {
  const __m128i n = _mm_cvtpd_epi32(x);  // the current rounding mode, as ConvertToInt
  const Lanes f = _mm_sub_pd(x, _mm_cvtepi32_pd(n));
  // (n + bias) as a 32-bit value, widened with zeros and shifted into the exponent field.
  const __m128i biased = _mm_add_epi32(n, _mm_set1_epi32(k::ExponentBias));
  const Lanes scale = _mm_castsi128_pd(_mm_slli_epi64(_mm_unpacklo_epi32(biased, _mm_setzero_si128()), 52));
  Lanes p = Both(k::E0);
  p = Polynomial(p, f, k::E1);
  p = Polynomial(p, f, k::E2);
  p = Polynomial(p, f, k::E3);
  p = Polynomial(p, f, k::E4);
  p = Polynomial(p, f, k::E5);
  p = Polynomial(p, f, k::E6);
  return _mm_mul_pd(p, scale);
}

inline Lanes FastLog2(Lanes x) {
  const __m128i bits = _mm_castpd_si128(x);
  const Lanes m = _mm_castsi128_pd(_mm_or_si128(_mm_and_si128(bits, _mm_set1_epi64x(0x000FFFFFFFFFFFFFll)),
                                                _mm_set1_epi64x(std::int64_t{1023} << 52)));
  // The top 12 bits (0..4095) of each lane, gathered into two 32-bit integers; the
  // conversion and the subtraction are exact, as the scalar form's are.
  const __m128i top = _mm_shuffle_epi32(_mm_srli_epi64(bits, 52), _MM_SHUFFLE(3, 1, 2, 0));
  const Lanes e = _mm_sub_pd(_mm_cvtepi32_pd(top), Both(1023.0));
  const Lanes one = Both(k::One);
  const Lanes t = _mm_div_pd(_mm_sub_pd(m, one), _mm_add_pd(m, one));
  const Lanes t2 = _mm_mul_pd(t, t);
  Lanes p = Both(k::L0);
  p = Polynomial(p, t2, k::L1);
  p = Polynomial(p, t2, k::L2);
  p = Polynomial(p, t2, k::L3);
  p = Polynomial(p, t2, k::L4);
  return _mm_add_pd(_mm_mul_pd(p, t), e);
}
}  // namespace packed
#endif
inline Stereo FastExp2(Stereo x) { return {FastExp2(x.l), FastExp2(x.r)}; }
inline Stereo FastLog2(Stereo x) { return {FastLog2(x.l), FastLog2(x.r)}; }

inline double TempoSamplesLane(double x, double tempo) {
  double v = Min(k::One, x);
  v = Max(0.0, v);
  std::int32_t i = ConvertToInt(v * k::ThirtyTwo);
  // A NaN selects no entry of the table; read the shortest length instead of outside it.
  if (i < 0 || i > 32) i = 0;
  double b = static_cast<double>(BeatFractions[i]);
  return ((b * k::Sixty) * k::SampleRate) / tempo;
}

// Length in samples of the note length that x (0..1) selects, at `tempo` beats per minute.
inline Stereo TempoSamples(Stereo x, Stereo tempo) {
  return {TempoSamplesLane(x.l, tempo.l), TempoSamplesLane(x.r, tempo.r)};
}

}  // namespace exemusic
