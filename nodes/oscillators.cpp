#include "oscillators.h"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

#include "../engine/engine.h"
#include "../engine/program.h"

namespace exemusic {

namespace {

// 2^(-1/168): each copy runs 1/14 of a semitone below the one before.
constexpr double kCopyDetune = 0.9958826236582974;
// Input 0 = 1.0 of a free-running oscillator gives 0.001 cycles per sample.
constexpr double kFreeRate = 0.0010000001639127731;
// 60 seconds x 44100 samples: beats per minute to beats per sample.
constexpr double kSamplesPerMinute = 2646000.0;
// Fine transposition: 1.0 = 1.28 semitones.
constexpr double kFineTune = 0.009999997913837433;

constexpr std::uint16_t kUnipolarLow = 0x100;   // Oscillator: 0..1 becomes -1..0
constexpr std::uint16_t kBipolar = 0x200;       // Oscillator
constexpr std::uint16_t kTempoSync = 0x800;     // Oscillator
constexpr std::uint16_t kKeyTrack = 0x800;      // SuperOscillator
constexpr std::uint16_t kRandomPhase = 0x1000;  // SuperOscillator

// The waveform at output phase u with increment d, both lanes at once. Inlined with the
// waveform known, so that a SuperOscillator's copies run without a call or a switch each.
// Where a lane's choice leaves one side unused, both sides are computed and one is kept.
template <int waveform>
[[gnu::always_inline]] inline packed::Lanes Wave(packed::Lanes u, packed::Lanes d, packed::Lanes shape) {
  using namespace packed;
  const Lanes one = Both(1.0);
  const Lanes two = Both(2.0);
  // The shape, kept at least one increment away from both ends of the period.
  const Lanes w = Max(d, Min(_mm_sub_pd(one, d), shape));
  const Lanes ramp = _mm_sub_pd(_mm_mul_pd(u, two), one);  // u * 2 - 1
  switch (waveform) {
    case 0: {  // one sine squeezed into the first s of the period, silence after it
      const Lanes s = Max(d, Min(one, shape));
      const Lanes sine = FastSin(_mm_mul_pd(_mm_div_pd(u, s), Both(k::TwoPi)));
      return _mm_and_pd(_mm_cmplt_pd(u, s), sine);
    }
    case 1:
      return Select(_mm_cmpge_pd(w, Both(0.5)), ramp, _mm_xor_pd(ramp, Both(-0.0)));
    case 2:
      return Select(_mm_cmplt_pd(u, w), one, Both(-1.0));
    case 3: {
      const Lanes rise = _mm_sub_pd(_mm_mul_pd(_mm_div_pd(u, w), two), one);
      const Lanes fall = _mm_sub_pd(_mm_mul_pd(_mm_div_pd(_mm_sub_pd(one, u), _mm_sub_pd(one, w)), two), one);
      return Select(_mm_cmple_pd(u, w), rise, fall);
    }
    case 4: {
      // Edges ramp across one increment; at d = 0 the slope is infinite and the NaN of
      // 0 x infinity falls to the clamp's second operand.
      const Lanes slope = _mm_div_pd(one, d);
      const Lanes high = Min(_mm_sub_pd(_mm_mul_pd(_mm_mul_pd(u, two), slope), one), one);
      const Lanes low = Max(_mm_add_pd(_mm_mul_pd(_mm_mul_pd(_mm_sub_pd(w, u), two), slope), one), Both(-1.0));
      const Lanes v = Select(_mm_cmple_pd(u, w), high, low);
      return _mm_add_pd(v, _mm_sub_pd(one, _mm_add_pd(w, w)));  // the pulse's mean is 2w - 1
    }
    default:
      return _mm_setzero_pd();
  }
}

template <int waveform>
[[gnu::always_inline]] inline Stereo Step(OscillatorState& s, const Stereo& offset, const Stereo& shape, int copy) {
  using namespace packed;
  Lanes rate = Load(s.cycleRate);
  if (copy > 0) {
    rate = _mm_mul_pd(rate, Both(kCopyDetune));
    Store(s.cycleRate, rate);
  }
  Lanes u = _mm_add_pd(Load(offset), Load(s.copyPhase[copy]));
  u = _mm_sub_pd(u, Floor(u));
  Store(s.active, _mm_cmplt_pd(u, Load(s.lastFrac[copy])));
  Store(s.lastFrac[copy], u);
  const Lanes d = _mm_add_pd(Load(s.fmRate), rate);
  Store(s.copyPhase[copy], _mm_add_pd(Load(s.copyPhase[copy]), d));
  return ToStereo(Wave<waveform>(u, d, Load(shape)));
}

// Calls f with the waveform of bits 0..7 of `params` as a compile-time constant.
template <class F>
[[gnu::always_inline]] inline Stereo WithWaveform(std::uint16_t params, F f) {
  switch (params & 0xFF) {
    case 0: return f(std::integral_constant<int, 0>{});
    case 1: return f(std::integral_constant<int, 1>{});
    case 2: return f(std::integral_constant<int, 2>{});
    case 3: return f(std::integral_constant<int, 3>{});
    case 4: return f(std::integral_constant<int, 4>{});
    default: return f(std::integral_constant<int, 5>{});
  }
}

[[gnu::always_inline]] inline Stereo StepOne(Node& n, std::uint16_t params, int copy) {
  OscillatorState& s = StateOf<OscillatorState>(n);
  const Stereo offset = Peek(n, 1);
  const Stereo shape = Peek(n, 2);
  return WithWaveform(params, [&](auto w) __attribute__((always_inline)) { return Step<decltype(w)::value>(s, offset, shape, copy); });
}

}  // namespace

Stereo WaveformStep(Node& n, std::uint16_t params, int copy) { return StepOne(n, params, copy); }

namespace {

// Inputs: 0 rate, 1 phase offset, 2 shape, 3 amplitude.
template <Reach reach>
void ProcessOscillator(Engine& e, Node& n) {
  if (!BeginSample<reach>(e, n)) return;
  EvalInputs<reach>(e, n, 4);
  const Stereo rate = Peek(n, 0);
  const Stereo amplitude = Peek(n, 3);
  OscillatorState& s = StateOf<OscillatorState>(n);
  const std::uint16_t params = Param16(n);
  if (e.ControlTick()) {
    if (params & kTempoSync) {
      // 0.5 = one cycle per beat; each 12/128 doubles or halves it.
      s.cycleRate = FastExp2((rate - 0.5) * 128.0 * k::Twelfth) * e.Tempo() / kSamplesPerMinute;
    } else {
      const Stereo m = Max(rate, 0.0);
      s.cycleRate = m * m * m * m * m * kFreeRate;
    }
  }
  Stereo out = StepOne(n, params, 0);
  if (!(params & kBipolar)) out = (params & kUnipolarLow) ? (out - 1.0) * 0.5 : (out + 1.0) * 0.5;
  n.out = amplitude * out;
}

// Inputs: 0 linear frequency (1.0 = half the sample rate), 1 phase offset, 2 shape,
// 3 coarse transposition (1/128 per semitone), 4 fine transposition, 5 amplitude.
// `Copies` runs the waveform's copies, given the number of the last one.
template <Reach reach, class Copies>
[[gnu::always_inline]] inline void SuperOscillatorSample(Engine& e, Node& n, Copies copies) {
  if (!BeginSample<reach>(e, n)) return;
  EvalInputs<reach>(e, n, 6);
  const Stereo frequency = Peek(n, 0);
  const Stereo coarse = Peek(n, 3);
  const Stereo fine = Peek(n, 4);
  const Stereo amplitude = Peek(n, 5);
  OscillatorState& s = StateOf<OscillatorState>(n);
  const std::uint16_t params = Param16(n);
  s.fmRate = frequency * 0.5;
  if (e.ControlTick()) {
    s.cycleRate = (params & kKeyTrack)
                      ? FastExp2((fine * kFineTune + coarse) * 128.0 * k::Twelfth) * e.currentVoice->increment
                      : Stereo{0.0, 0.0};
    if (!AnyBits(s.started)) {
      s.started = Stereo::Both(1.0);
      // Always seven draws, whatever the copy count, so the song's random sequence
      // does not depend on it.
      if (params & kRandomPhase)
        for (Stereo& phase : s.copyPhase) phase = Abs(StereoRandom(e.random));
    }
  }
  // A copy field of 7 would need an eighth copy; the node holds seven.
  int last = (params >> 8) & 7;
  if (last > kOscillatorCopies - 1) last = kOscillatorCopies - 1;
  const Stereo base = s.cycleRate;
  const Stereo out = copies(s, Peek(n, 1), Peek(n, 2), last);
  s.cycleRate = base;
  n.out = amplitude * out;
}

template <Reach reach>
void ProcessSuperOscillator(Engine& e, Node& n) {
  SuperOscillatorSample<reach>(e, n, [&](OscillatorState& s, const Stereo& offset, const Stereo& shape, int last) {
    return WithWaveform(Param16(n), [&](auto w) __attribute__((always_inline)) {
      Stereo sum{0.0, 0.0};
      for (int i = 0; i <= last; ++i) sum = sum + Step<decltype(w)::value>(s, offset, shape, i);
      return sum;
    });
  });
}

// The same with the waveform and the number of copies known when the node is built.
template <int waveform, int copies, Reach reach>
void ProcessSuperOscillatorOf(Engine& e, Node& n) {
  SuperOscillatorSample<reach>(e, n, [](OscillatorState& s, const Stereo& offset, const Stereo& shape, int) {
    Stereo sum{0.0, 0.0};
#pragma GCC unroll 7
    for (int i = 0; i < copies; ++i) sum = sum + Step<waveform>(s, offset, shape, i);
    return sum;
  });
}

template <int waveform, int... counts>
constexpr std::array<Operation, sizeof...(counts)> CopiesOf(std::integer_sequence<int, counts...>) {
  return {Operation{ProcessSuperOscillatorOf<waveform, counts + 1, kPulled>,
                    ProcessSuperOscillatorOf<waveform, counts + 1, kStepped>, 6}...};
}
template <int... waveforms>
constexpr std::array<std::array<Operation, kOscillatorCopies>, sizeof...(waveforms)> WaveformsOf(
    std::integer_sequence<int, waveforms...>) {
  return {CopiesOf<waveforms>(std::make_integer_sequence<int, kOscillatorCopies>{})...};
}
// By waveform (5: none of the five) and by copy count less one.
constexpr auto kSuperOscillators = WaveformsOf(std::make_integer_sequence<int, 6>{});

Operation SpecialiseSuperOscillator(const GraphShape& s, std::uint32_t w) {
  const std::uint16_t params = s.image[w + 1 + s.Inputs(w)];
  const int waveform = (params & 0xFF) < 5 ? (params & 0xFF) : 5;
  const int last = std::min((params >> 8) & 7, kOscillatorCopies - 1);
  return kSuperOscillators[waveform][last];
}

const char* CheckSuperOscillator(std::uint32_t params) {
  return ((params >> 8) & 7) == 7 ? "copy field 7 asks for an eighth copy (at most 6 extra copies)" : nullptr;
}

constexpr EnumName kWaveforms[] = {{"sine", 0}, {"saw", 1}, {"pulse", 2}, {"triangle", 3}, {"rampPulse", 4}};
constexpr TypeNumber kOscillatorNumbers[] = {{kOscillatorType, EXEMUSIC_STEPPED(ProcessOscillator, 4)}};
constexpr const char* kOscillatorRoles[] = {"rate", "phase", "shape", "amplitude"};
InputUnit OscillatorUnit(int input, std::uint32_t params) {
  if (input == 0) return (params & kTempoSync) ? InputUnit::kLfoSyncRate : InputUnit::kLfoRate;
  return input == 3 ? InputUnit::kAmplitude : InputUnit::kNone;
}
constexpr ParamField kOscillatorFields[] = {{"waveform", 0, 8, FieldKind::kEnum, kWaveforms},
                                            {"negative", 8, 1, FieldKind::kFlag},
                                            {"bipolar", 9, 1, FieldKind::kFlag},
                                            {"tempoSync", 11, 1, FieldKind::kFlag}};
constexpr TypeNumber kSuperOscillatorNumbers[] = {{kSuperOscillatorType, EXEMUSIC_STEPPED(ProcessSuperOscillator, 6)}};
constexpr const char* kSuperOscillatorRoles[] = {"fm", "phase", "shape", "coarse", "fine", "amplitude"};
InputUnit SuperOscillatorUnit(int input, std::uint32_t params) {
  switch (input) {
    case 0: return (params & kKeyTrack) ? InputUnit::kNone : InputUnit::kFrequency;  // with keytrack: modulation
    case 3: return InputUnit::kTranspose;
    case 4: return InputUnit::kFine;
    case 5: return InputUnit::kAmplitude;
    default: return InputUnit::kNone;
  }
}
constexpr ParamField kSuperOscillatorFields[] = {{"waveform", 0, 8, FieldKind::kEnum, kWaveforms},
                                                 {"copies", 8, 3, FieldKind::kNumber},
                                                 {"keytrack", 11, 1, FieldKind::kFlag},
                                                 {"randomPhase", 12, 1, FieldKind::kFlag}};
constexpr NodeDescriptor kOscillatorTypes[] = {
    {.name = "Oscillator", .numbers = kOscillatorNumbers, .paramWords = 1, .minInputs = 4,
     .roles = kOscillatorRoles, .fields = kOscillatorFields, .unitOf = OscillatorUnit},
    {.name = "SuperOscillator", .numbers = kSuperOscillatorNumbers, .paramWords = 1, .minInputs = 6,
     .roles = kSuperOscillatorRoles, .fields = kSuperOscillatorFields, .unitOf = SuperOscillatorUnit,
     .checkParams = CheckSuperOscillator, .specialise = SpecialiseSuperOscillator},
};

}  // namespace

std::span<const NodeDescriptor> OscillatorTypes() { return kOscillatorTypes; }

}  // namespace exemusic
