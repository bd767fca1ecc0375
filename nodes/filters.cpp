/*
 * Biquad and SvFilter nodes and the cutoff mapping they share. On control ticks each maps its
 * cutoff input, or with key tracking the current voice's increment, to a frequency fraction;
 * Biquad turns it into per-lane coefficients normalised by a0, SvFilter into a tuning coefficient.
 * Each sample the signal runs through a cascade whose length comes from parameter bits 8..11, each
 * section or stage feeding the next. Bits 0..3 pick the Biquad mode or the SvFilter outputs, bit 6
 * a quadratic cutoff and bit 7 key tracking.
 */
#include "filters.h"

#include <cmath>

#include "../engine/engine.h"

namespace exemusic {

namespace {

// Parameter bits 0..3.
constexpr int kModeField = 0xF;

// 2n sections (or stages) for the stage field n, at least one, at most what the node holds.
int StageCount(std::uint16_t params, int held) {
  // Field 0 gives 1, field 3 gives 6, capped at `held`.
  const int field = (params >> 8) & 0xF;
  const int count = field == 0 ? 1 : 2 * field;
  return count < held ? count : held;
}

struct Coefficients {
  double b0, b1, b2, a0, a1, a2;
};

Coefficients BiquadLane(double f, double resonance, double shelfGain, int mode) {
  // omega is in radians per sample, so f 1.0 is half the sample rate.
  const double omega = f * k::Pi;
  const double sn = FastSin(omega);
  // The cosine of omega, as the sine a quarter turn on.
  const double cs = FastSin(omega + k::HalfPi);
  // Resonance 0 gives Q 1; 0.1 gives Q 2.
  const double q = FastExp2(resonance * 10.0);
  const double alpha = sn / (q + q);
  Coefficients c{0.0, 0.0, 0.0, 1.0, 0.0, 0.0};
  // Modes 0 to 5 share one denominator; 6 to 8 set their own.
  if (mode < 6) {
    c.a0 = alpha + 1.0;
    c.a2 = 1.0 - alpha;
    c.a1 = -(cs + cs);
  }
  double a = 0.0, beta = 0.0;
  if (mode >= 6 && mode < 9) {
    // A is the square root of the gain: 0.75 = 0 dB, about 1 dB per 1/128.
    a = FastExp2((shelfGain - 0.75) * 0.5 * 128.0 / 6.0);
    // Used only by the shelves.
    beta = std::sqrt(a) * sn / q;
  }
  switch (mode) {
    case 0:  // low-pass
      c.b0 = c.b2 = (1.0 - cs) * 0.5;
      c.b1 = 1.0 - cs;
      break;
    case 1:  // high-pass
      c.b0 = c.b2 = (cs + 1.0) * 0.5;
      c.b1 = -(cs + 1.0);
      break;
    case 2:  // band-pass, peak gain Q
      c.b0 = sn * 0.5;
      c.b1 = 0.0;
      c.b2 = -(sn * 0.5);
      break;
    case 3:  // band-pass, 0 dB peak
      c.b0 = alpha;
      c.b1 = 0.0;
      c.b2 = -alpha;
      break;
    case 4:  // notch
      c.b0 = 1.0;
      c.b1 = c.a1;
      c.b2 = 1.0;
      break;
    case 5:  // all-pass: the denominator mirrored
      c.b0 = c.a2;
      c.b1 = c.a1;
      c.b2 = c.a0;
      break;
    case 6:  // peaking equaliser, gain A^2 at f
      c.b0 = alpha * a + 1.0;
      c.b2 = 1.0 - alpha * a;
      c.a0 = alpha / a + 1.0;
      c.a2 = 1.0 - alpha / a;
      c.b1 = c.a1 = -(cs + cs);
      break;
    case 7: {  // low shelf
      const double p = (a + 1.0) - (a - 1.0) * cs;
      const double m = (a + 1.0) + (a - 1.0) * cs;
      c.b0 = (beta + p) * a;
      c.b2 = (p - beta) * a;
      c.a0 = beta + m;
      c.a2 = m - beta;
      c.b1 = ((a - 1.0) - (a + 1.0) * cs) * a * 2.0;
      c.a1 = -(((a - 1.0) + (a + 1.0) * cs) * 2.0);
      break;
    }
    case 8: {  // high shelf
      const double p = (a + 1.0) + (a - 1.0) * cs;
      const double m = (a + 1.0) - (a - 1.0) * cs;
      c.b0 = (beta + p) * a;
      c.b2 = (p - beta) * a;
      c.a0 = beta + m;
      c.a2 = m - beta;
      c.b1 = -(((a - 1.0) + (a + 1.0) * cs) * a * 2.0);
      c.a1 = ((a - 1.0) - (a + 1.0) * cs) * 2.0;
      break;
    }
    // Every mode from 9 to 15 lands here.
    default:  // no response: silence
      return Coefficients{0.0, 0.0, 0.0, 1.0, 0.0, 0.0};
  }
  // a0 itself stays as computed; the sample loop uses only b0, b1, b2, a1 and a2.
  const double r = 1.0 / c.a0;
  c.b0 = c.b0 * r;
  c.b1 = c.b1 * r;
  c.b2 = c.b2 * r;
  c.a1 = c.a1 * r;
  c.a2 = c.a2 * r;
  return c;
}

// Coefficients from the mapped cutoff f, the resonance and gain inputs, and the mode.
void ComputeBiquad(BiquadState& s, Stereo f, Stereo resonance, Stereo shelfGain, int mode) {
  const Coefficients l = BiquadLane(f.l, resonance.l, shelfGain.l, mode);
  const Coefficients r = BiquadLane(f.r, resonance.r, shelfGain.r, mode);
  s.b0 = {l.b0, r.b0};
  s.b1 = {l.b1, r.b1};
  s.b2 = {l.b2, r.b2};
  s.a0 = {l.a0, r.a0};
  s.a1 = {l.a1, r.a1};
  s.a2 = {l.a2, r.a2};
}

// Inputs: 0 signal, 1 cutoff, 2 resonance (Q = 2^(10 x input)), 3 gain of the shelves
// and the peaking equaliser.
template <Reach reach>
void ProcessBiquad(Engine& e, Node& n) {
  if (!BeginSample<reach>(e, n)) return;
  EvalInputs<reach>(e, n, 4);
  BiquadState& s = StateOf<BiquadState>(n);
  const std::uint16_t params = Param16(n);
  if (e.ControlTick()) {
    // Cutoff, resonance and gain all constants, without key tracking: every controlTick
    // would compute the same coefficients again.
    constexpr std::uint16_t kCoefficientInputs = 0b1110;
    // Bits 1 to 3 of constantInputs mark the cutoff, resonance and gain inputs.
    const bool fixed = (n.constantInputs & kCoefficientInputs) == kCoefficientInputs && !(params & kMapKeyTrack);
    // computed is zero only before the first computation, so fixed coefficients are computed once.
    if (!fixed || !AnyBits(s.computed)) {
      ComputeBiquad(s, FrequencyMap(e, Peek(n, 1), params), Peek(n, 2), Peek(n, 3), params & kModeField);
      s.computed = Stereo::Both(1.0);
    }
  }
  Stereo x = Peek(n, 0);
  const int sections = StageCount(params, kBiquadSections);
  // Transposed direct form II: s1 and s2 hold each section's two delayed sums.
  for (int k = 0; k < sections; ++k) {
    const Stereo y = s.b0 * x + s.s1[k];
    s.s1[k] = s.b1 * x - y * s.a1 + s.s2[k];
    s.s2[k] = s.b2 * x - y * s.a2;
    x = y;
  }
  n.out = x;
}

// Inputs: 0 signal, 1 cutoff, 2 resonance (0 most damping, 1 none).
template <Reach reach>
void ProcessSvFilter(Engine& e, Node& n) {
  if (!BeginSample<reach>(e, n)) return;
  EvalInputs<reach>(e, n, 3);
  SvFilterState& s = StateOf<SvFilterState>(n);
  const std::uint16_t params = Param16(n);
  if (e.ControlTick()) {
    s.cutoffCoef = FrequencyMap(e, Peek(n, 1), params);
    // With key tracking the coefficient becomes pi x the voice's increment.
    if (params & kMapKeyTrack) s.cutoffCoef = s.cutoffCoef * k::HalfPi;
    // Resonance 1 removes the damping; 0 damps most; the result never exceeds kMaxCutoff.
    s.dampingCoef = Max(0.0, Min(kMaxCutoff, Stereo::Both(1.0) - Peek(n, 2)));
  }
  const Stereo g = s.cutoffCoef, q = s.dampingCoef;
  Stereo x = Peek(n, 0);
  const int stages = StageCount(params, kSvStages);
  for (int k = 0; k < stages; ++k) {
    // Two updates per sample with the same input, each stage running at twice the sample rate.
    for (int step = 0; step < 2; ++step) {
      s.low[k] = s.band[k] * g + s.low[k];
      s.high[k] = x - s.low[k] - q * s.band[k];
      s.band[k] = s.high[k] * g + s.band[k];
    }
    Stereo mix{0.0, 0.0};
    // Set bits add their outputs; bit 3 subtracts the high-pass, so bits 1 and 3 together cancel
    // it.
    if (params & 1) mix = mix + s.low[k];
    if (params & 2) mix = mix + s.high[k];
    if (params & 4) mix = mix + s.band[k];
    if (params & 8) mix = mix - s.high[k];
    x = mix;  // the next stage filters this one's mix
  }
  n.out = x;
}

// Field 6 gives twelve sections, all kBiquadSections holds.
const char* CheckBiquad(std::uint32_t params) {
  return ((params >> 8) & 0xF) > 6 ? "stage field above 6 (the node holds twelve sections)" : nullptr;
}

const char* CheckSvFilter(std::uint32_t params) {
  return ((params >> 8) & 0xF) > 4 ? "stage field above 4 (the node holds eight stages)" : nullptr;
}

}  // namespace

Stereo MappedCutoff(Stereo value, std::uint16_t params) {
  // Value 0.5 gives 0.25.
  if (params & kMapQuadratic) return Max(0.0, Min(kMaxCutoff, value * value));
  // 2^−(10 × (1 − value)): 1.0 gives 1 before the kMaxCutoff limit, 0.9 gives 0.5, 0 gives 1/1024.
  return Min(Stereo::Both(1.0) / FastExp2((Stereo::Both(1.0) - value) * 10.0), kMaxCutoff);
}

InputUnit CutoffUnit(std::uint32_t params) {
  // A key-tracked cutoff ignores the input, so it has no unit.
  if (params & kMapKeyTrack) return InputUnit::kNone;
  return (params & kMapQuadratic) ? InputUnit::kCutoffSquared : InputUnit::kCutoff;
}

Stereo FrequencyMap(const Engine& e, Stereo value, std::uint16_t params) {
  // Needs a current voice; the input value is ignored.
  if (params & kMapKeyTrack) return e.currentVoice->increment * 2.0;
  return MappedCutoff(value, params);
}

namespace {

// Modes 3, 5 and 6 have no name here and are reachable only by number.
constexpr EnumName kBiquadModes[] = {{"lowpass", 0}, {"highpass", 1}, {"bandpass", 2}, {"notch", 4}, {"lowShelf", 7}, {"highShelf", 8}};
constexpr TypeNumber kBiquadNumbers[] = {{kBiquadType, EXEMUSIC_STEPPED(ProcessBiquad, 4)}};
constexpr const char* kBiquadRoles[] = {"signal", "cutoff", "resonance", "shelfGain"};
constexpr ParamField kBiquadFields[] = {{"mode", 0, 4, FieldKind::kEnum, kBiquadModes},
    {"quadratic", 6, 1, FieldKind::kFlag},
    {"keytrack", 7, 1, FieldKind::kFlag},
    {"stages", 8, 4, FieldKind::kNumber}};
constexpr TypeNumber kSvFilterNumbers[] = {{kSvFilterType, EXEMUSIC_STEPPED(ProcessSvFilter, 3)}};
constexpr const char* kSvFilterRoles[] = {"signal", "cutoff", "resonance"};
constexpr ParamField kSvFilterFields[] = {{"lowpass", 0, 1, FieldKind::kFlag},
    {"highpass", 1, 1, FieldKind::kFlag},
    {"bandpass", 2, 1, FieldKind::kFlag},
    {"minusHighpass", 3, 1, FieldKind::kFlag},
    {"quadratic", 6, 1, FieldKind::kFlag},
    {"keytrack", 7, 1, FieldKind::kFlag},
    {"stages", 8, 4, FieldKind::kNumber}};
InputUnit BiquadUnit(int input, std::uint32_t params) {
  // Only the cutoff and the shelf gain inputs carry a unit.
  return input == 1 ? CutoffUnit(params) : input == 3 ? InputUnit::kShelfLevel : InputUnit::kNone;
}
InputUnit SvFilterUnit(int input, std::uint32_t params) { return input == 1 ? CutoffUnit(params) : InputUnit::kNone; }
constexpr NodeDescriptor kFiltersTypes[] = {
    {.name = "Biquad", .numbers = kBiquadNumbers, .paramWords = 1, .minInputs = 4, .roles = kBiquadRoles, .fields = kBiquadFields, .unitOf = BiquadUnit, .checkParams = CheckBiquad},
    {.name = "SvFilter", .numbers = kSvFilterNumbers, .paramWords = 1, .minInputs = 3, .roles = kSvFilterRoles, .fields = kSvFilterFields, .unitOf = SvFilterUnit, .checkParams = CheckSvFilter},
};

}  // namespace

std::span<const NodeDescriptor> FiltersTypes() { return kFiltersTypes; }

}  // namespace exemusic
