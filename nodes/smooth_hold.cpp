#include "smooth_hold.h"

#include <cmath>

#include "../engine/engine.h"
#include "filters.h"

namespace exemusic {

namespace {

constexpr std::uint16_t kGateMode = 0x10;

double Frac(double x) { return x - std::floor(x); }

// Inputs: 0 signal, 1 rate (through FrequencyMap; with key tracking a transposition,
// 0.25 = unison and 1/128 per semitone; in gate mode the gate), 2 smoothing 0..1.
template <Reach reach>
void ProcessSmoothHold(Engine& e, Node& n) {
  if (!BeginSample<reach>(e, n)) return;
  EvalInputs<reach>(e, n, 3);
  SmoothHoldState& s = StateOf<SmoothHoldState>(n);
  const std::uint16_t params = Param16(n);
  const Stereo rate = Peek(n, 1);
  if (e.ControlTick()) {
    const Stereo r = FrequencyMap(e, rate, params);
    s.holdRate = r;
    // r is twice the voice's increment here: back to cycles per sample, transposed.
    if (params & kMapKeyTrack) s.holdRate = FastExp2((rate + -0.25) * 128.0 * k::Twelfth) * (r * 0.5);
  }
  Stereo take;
  if (params & kGateMode) {
    take = Mask(rate.l < 0.5, rate.r < 0.5);
    s.holdPhase = Stereo{0.0, 0.0};
  } else {
    s.holdPhase = s.holdPhase - s.holdRate;
    take = Mask(s.holdPhase.l < 0.0, s.holdPhase.r < 0.0);
    s.holdPhase = Stereo{Frac(s.holdPhase.l), Frac(s.holdPhase.r)};
  }
  if (AnyBits(take)) {
    s.previous = Select(take, s.held, s.previous);
    s.held = Select(take, Peek(n, 0), s.held);
  }
  // w = (1 - cos(pi x phase)) / 2: 1 right after a new value, 0 at the end of the period.
  const Stereo c = FastSin(s.holdPhase * k::Pi + k::HalfPi);
  const Stereo w = (Stereo::Both(1.0) - c) * 0.5;
  const Stereo mid = w * (s.previous - s.held) + s.held;
  n.out = (mid - s.held) * Peek(n, 2) + s.held;
}

}  // namespace

namespace {

constexpr TypeNumber kSmoothHoldNumbers[] = {{kSmoothHoldType, EXEMUSIC_STEPPED(ProcessSmoothHold, 3)}};
constexpr const char* kSmoothHoldRoles[] = {"signal", "rate", "smoothing"};
constexpr ParamField kSmoothHoldFields[] = {{"gate", 4, 1, FieldKind::kFlag},
    {"quadratic", 6, 1, FieldKind::kFlag},
    {"keytrack", 7, 1, FieldKind::kFlag}};
// The rate is in hold periods per sample, twice a filter's cutoff for the same value; in
// gate mode input 1 is the gate, and with key tracking a transposition.
InputUnit SmoothHoldUnit(int input, std::uint32_t params) {
  if (input != 1 || (params & (kGateMode | kMapKeyTrack))) return InputUnit::kNone;
  return (params & kMapQuadratic) ? InputUnit::kHoldRateSquared : InputUnit::kHoldRate;
}
constexpr NodeDescriptor kSmoothHoldTypes[] = {
    {.name = "SmoothHold", .numbers = kSmoothHoldNumbers, .paramWords = 1, .minInputs = 3, .roles = kSmoothHoldRoles, .fields = kSmoothHoldFields, .unitOf = SmoothHoldUnit},
};

}  // namespace

std::span<const NodeDescriptor> SmoothHoldTypes() { return kSmoothHoldTypes; }

}  // namespace exemusic
