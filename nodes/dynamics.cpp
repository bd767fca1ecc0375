/*
 * Follower, DcFilter and Compressor per-sample steps, plus the shared SmoothCoef and LevelDb.
 * Follower and Compressor recompute attack and release coefficients on control ticks and step a
 * one-pole Smooth each sample, which uses the attack coefficient while rising and the release one
 * while falling. The compressor smooths the Level of its detector input into an envelope and turns
 * the distance from the threshold into a gain.
 */
#include "dynamics.h"

#include "../engine/engine.h"

namespace exemusic {

namespace {

constexpr double kLn001 = -4.6051701859687455;       // ln 0.01, shortened mantissa
constexpr double kInvLn2 = 1.4426950408815173;       // 1/ln 2, shortened mantissa
constexpr double kLevelFloor = 1.0000003385357559e-05;
constexpr double kMaxDcPole = 0.9999475479125977;

double SmoothCoefLane(double t, double floor, double scale) {
  return FastExp2((kLn001 / SmoothSamples(t, floor, scale)) * kInvLn2);
}

// Inlined into the compressor, which needs it every sample.
[[gnu::always_inline]] inline Stereo Level(Stereo x) {
  using namespace packed;
  // 6 × log2(|x| + floor): magnitude 0.5 gives about −6; the floor keeps silence finite.
  return ToStereo(_mm_mul_pd(FastLog2(_mm_add_pd(Abs(Load(x)), Both(kLevelFloor))), Both(6.0)));
}

// One step of a one-pole smoother that rises with `attack` and falls with `release`.
Stereo Smooth(Stereo value, Stereo target, Stereo attack, Stereo release) {
  const Stereo c{value.l < target.l ? attack.l : release.l, value.r < target.r ? attack.r : release.r};
  // c 0 jumps straight to the target; c near 1 moves slowly.
  return c * (value - target) + target;
}

template <Reach reach>
void ProcessFollower(Engine& e, Node& n) {
  if (!BeginSample<reach>(e, n)) return;
  EvalInputs<reach>(e, n, 3);
  const Stereo in = Peek(n, 0);
  const Stereo attack = Peek(n, 1);
  const Stereo release = Peek(n, 2);
  FollowerState& s = StateOf<FollowerState>(n);
  if (e.ControlTick()) {
    // The release uses scale 10, so the same input value gives a ten times longer release.
    s.attackCoef = SmoothCoef(attack, kFollowerTimeFloor, 1.0);
    s.releaseCoef = SmoothCoef(release, kFollowerTimeFloor, 10.0);
  }
  // The follower's state is its own previous output.
  n.out = Smooth(n.out, Abs(in), s.attackCoef, s.releaseCoef);
}

template <Reach reach>
void ProcessDcFilter(Engine& e, Node& n) {
  if (!BeginSample<reach>(e, n)) return;
  EvalInputs<reach>(e, n, 2);
  const Stereo in = Peek(n, 0);
  const Stereo pole = Peek(n, 1);
  DcFilterState& s = StateOf<DcFilterState>(n);
  // Only clamped from above: a pole of 1.0 would keep the offset forever.
  n.out = Min(pole, kMaxDcPole) * n.out + (in - s.lastInput);
  // Saved after use: the term in − lastInput is the filter's zero at DC.
  s.lastInput = in;
}

template <Reach reach>
void ProcessCompressor(Engine& e, Node& n) {
  if (!BeginSample<reach>(e, n)) return;
  EvalInputs<reach>(e, n, 6);
  const Stereo in = Peek(n, 0);
  const Stereo detector = Peek(n, 1);
  const Stereo threshold = Peek(n, 2);
  const Stereo slope = Peek(n, 3);
  const Stereo attack = Peek(n, 4);
  const Stereo release = Peek(n, 5);
  CompressorState& s = StateOf<CompressorState>(n);
  if (e.ControlTick()) {
    s.attackCoef = SmoothCoef(attack, kCompressorTimeFloor, 1.0);
    s.releaseCoef = SmoothCoef(release, kCompressorTimeFloor, 10.0);
    // Slope input 0 gives R = 1, no gain change; negative inputs give R below 1, which compresses.
    s.slope = FastExp2(slope * 6.0);
    // Input 0.75 maps to 0, full scale; each 1/128 below is one level unit, so 0.5 gives −32.
    s.threshold = (threshold - 0.75) * 128.0;
  }
  s.envelope = Smooth(s.envelope, Level(detector), s.attackCoef, s.releaseCoef);
  const Stereo over = s.envelope - s.threshold;
  // A slope up to 1 compresses above the threshold; a steeper one expands at or below it.
  const bool applyL = (over.l > 0.0) == (s.slope.l <= 1.0);
  const bool applyR = (over.r > 0.0) == (s.slope.r <= 1.0);
  // Lanes where the gain does not apply keep unity.
  Stereo gain{1.0, 1.0};
  if (applyL || applyR) {
    // gain = 2^((R − 1) × over / 6): R 0.5 and 12 units over give 2^−1 = 0.5.
    const Stereo g = packed::ToStereo(packed::FastExp2(packed::Load((s.slope - 1.0) * over / 6.0)));
    if (applyL) gain.l = g.l;
    if (applyR) gain.r = g.r;
  }
  n.out = in * gain;
}

}  // namespace

// Each lane gets its own coefficient.
Stereo SmoothCoef(Stereo t, double floor, double scale) {
  return {SmoothCoefLane(t.l, floor, scale), SmoothCoefLane(t.r, floor, scale)};
}

// Exposes the inlined Level to other files.
Stereo LevelDb(Stereo x) { return Level(x); }

namespace {

constexpr TypeNumber kFollowerNumbers[] = {{kFollowerType, EXEMUSIC_STEPPED(ProcessFollower, 3)}};
constexpr const char* kFollowerRoles[] = {"signal", "attack", "release"};
constexpr TypeNumber kDcFilterNumbers[] = {{kDcFilterType, EXEMUSIC_STEPPED(ProcessDcFilter, 2)}};
constexpr const char* kDcFilterRoles[] = {"signal", "pole"};
constexpr TypeNumber kCompressorNumbers[] = {{kCompressorType, EXEMUSIC_STEPPED(ProcessCompressor, 6)}};
constexpr const char* kCompressorRoles[] = {"signal", "detector", "threshold", "slope", "attack", "release"};
constexpr InputUnit kFollowerUnits[] = {InputUnit::kNone, InputUnit::kFollowerAttack, InputUnit::kFollowerRelease};
constexpr InputUnit kCompressorUnits[] = {InputUnit::kNone, InputUnit::kNone, InputUnit::kThreshold,
                                          InputUnit::kNone, InputUnit::kCompressorAttack, InputUnit::kCompressorRelease};
constexpr NodeDescriptor kDynamicsTypes[] = {
    {.name = "Follower", .numbers = kFollowerNumbers, .minInputs = 3, .roles = kFollowerRoles, .units = kFollowerUnits},
    {.name = "DcFilter", .numbers = kDcFilterNumbers, .minInputs = 2, .roles = kDcFilterRoles},
    {.name = "Compressor", .numbers = kCompressorNumbers, .minInputs = 6, .roles = kCompressorRoles, .units = kCompressorUnits},
};

}  // namespace

std::span<const NodeDescriptor> DynamicsTypes() { return kDynamicsTypes; }

}  // namespace exemusic
