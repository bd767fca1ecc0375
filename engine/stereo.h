// Stereo: the two-lane double value every node computes, and the per-lane helpers
// (min/max with their NaN rule, lane masks) that all node code shares.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace exemusic {

struct alignas(16) Stereo {
  double l = 0.0;
  double r = 0.0;

  static constexpr Stereo Both(double v) { return Stereo{v, v}; }
};

inline Stereo operator+(Stereo a, Stereo b) { return {a.l + b.l, a.r + b.r}; }
inline Stereo operator-(Stereo a, Stereo b) { return {a.l - b.l, a.r - b.r}; }
inline Stereo operator*(Stereo a, Stereo b) { return {a.l * b.l, a.r * b.r}; }
inline Stereo operator/(Stereo a, Stereo b) { return {a.l / b.l, a.r / b.r}; }
inline Stereo operator*(Stereo a, double k) { return {a.l * k, a.r * k}; }
inline Stereo operator/(Stereo a, double k) { return {a.l / k, a.r / k}; }
inline Stereo operator+(Stereo a, double k) { return {a.l + k, a.r + k}; }
inline Stereo operator-(Stereo a, double k) { return {a.l - k, a.r - k}; }
inline Stereo& operator+=(Stereo& a, Stereo b) { a = a + b; return a; }
inline Stereo& operator-=(Stereo& a, Stereo b) { a = a - b; return a; }
inline Stereo& operator*=(Stereo& a, Stereo b) { a = a * b; return a; }

// min(a, b) is a where a < b, else b; max(a, b) is a where a > b, else b.
// The operand order decides what a NaN becomes, so callers keep the order they are given.
inline double Min(double a, double b) { return a < b ? a : b; }
inline double Max(double a, double b) { return a > b ? a : b; }
inline Stereo Min(Stereo a, Stereo b) { return {Min(a.l, b.l), Min(a.r, b.r)}; }
inline Stereo Max(Stereo a, Stereo b) { return {Max(a.l, b.l), Max(a.r, b.r)}; }
inline Stereo Min(Stereo a, double b) { return {Min(a.l, b), Min(a.r, b)}; }
inline Stereo Max(Stereo a, double b) { return {Max(a.l, b), Max(a.r, b)}; }
inline Stereo Min(double a, Stereo b) { return {Min(a, b.l), Min(a, b.r)}; }
inline Stereo Max(double a, Stereo b) { return {Max(a, b.l), Max(a, b.r)}; }
// clamp(x, lo, hi) = max(min(x, hi), lo): a NaN x becomes hi.
inline Stereo Clamp(Stereo x, double lo, double hi) { return Max(Min(x, hi), lo); }

inline Stereo Abs(Stereo a) { return {std::fabs(a.l), std::fabs(a.r)}; }
inline Stereo Floor(Stereo a) { return {std::floor(a.l), std::floor(a.r)}; }

// ---- lane masks: all-ones or all-zero bit patterns per lane ----
inline std::uint64_t Bits(double v) { return std::bit_cast<std::uint64_t>(v); }
inline double FromBits(std::uint64_t b) { return std::bit_cast<double>(b); }
inline double LaneMask(bool on) { return FromBits(on ? ~std::uint64_t{0} : 0); }
inline Stereo Mask(bool l, bool r) { return {LaneMask(l), LaneMask(r)}; }
inline bool LaneOn(double m) { return Bits(m) != 0; }
inline bool AnyBits(Stereo s) { return Bits(s.l) != 0 || Bits(s.r) != 0; }
inline bool SameBits(Stereo a, Stereo b) { return Bits(a.l) == Bits(b.l) && Bits(a.r) == Bits(b.r); }
inline Stereo And(Stereo a, Stereo b) {
  return {FromBits(Bits(a.l) & Bits(b.l)), FromBits(Bits(a.r) & Bits(b.r))};
}
inline Stereo Or(Stereo a, Stereo b) {
  return {FromBits(Bits(a.l) | Bits(b.l)), FromBits(Bits(a.r) | Bits(b.r))};
}
inline Stereo AndNot(Stereo mask, Stereo b) {  // ~mask & b
  return {FromBits(~Bits(mask.l) & Bits(b.l)), FromBits(~Bits(mask.r) & Bits(b.r))};
}
// Per lane: where mask is set take a, elsewhere b.
inline Stereo Select(Stereo mask, Stereo a, Stereo b) { return Or(And(mask, a), AndNot(mask, b)); }

}  // namespace exemusic
