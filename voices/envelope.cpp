#include "envelope.h"

#include "../engine/engine.h"

namespace exemusic {

namespace {

constexpr double kAttack = 0.5;
constexpr double kDecay = 1.0;
constexpr double kSustain = 2.0;
constexpr double kRelease = 10.0;
constexpr double kLongestStage = 418381.75;  // samples of a stage at time 1.0, less one
constexpr double kSilent = 1.52587890625e-05;  // 2^-16
constexpr std::uint16_t kExponential = 0x40;
constexpr std::uint16_t kLevelScaleGain = 0x80;

// 2^-10 (-60 dB) over the length of a linear stage of the same rate.
Stereo CurveFactor(Stereo rate) { return FastExp2(rate * -10.0); }

double& LaneOf(Stereo& s, int lane) { return lane == 0 ? s.l : s.r; }
double LaneOf(const Stereo& s, int lane) { return lane == 0 ? s.l : s.r; }

// Both lanes in the same stage (attacking, decaying, held or released), no trigger, no
// change of gate, and no attack ending on this sample. Each lane computes exactly what the
// general path computes for it, without its per-lane bookkeeping. Returns false, having
// changed nothing, when the general path must run.
[[gnu::always_inline]] inline bool SteadyStep(EnvelopeState& s, const Voice& voice, bool exponential, Stereo sustain) {
  using namespace packed;
  // Both lanes' tests at once (a NaN passes neither): bit 0 the left lane, bit 1 the right.
  const int triggered = _mm_movemask_pd(_mm_cmpge_pd(Load(voice.trigger), Both(0.5)));
  const int gateLow = _mm_movemask_pd(_mm_cmplt_pd(Load(voice.gate), Both(0.5)));
  if (s.stage.l != s.stage.r || triggered != 0 || (gateLow != 0 && gateLow != 3)) return false;
  const bool released = gateLow == 3;
  const double stage = s.stage.l;
  if (released) {
    if (stage != kRelease) return false;
    s.envLevel = exponential ? s.envLevel * s.curveFactor : Max(s.envLevel - s.envStep, 0.0);
  } else if (stage == kAttack) {
    const Stereo level = Min(s.envLevel + s.envStep, 1.0);
    if (level.l == 1.0 || level.r == 1.0) return false;
    s.envLevel = level;
    s.active = Mask(true, true);
    return true;
  } else if (stage == kSustain) {
    s.envLevel = Max(sustain, 0.0);
  } else if (stage == kDecay) {
    const Stereo sustainLevel = Max(sustain, 0.0);
    if (exponential) {
      s.decayLeft = s.decayLeft * s.curveFactor;
      s.envLevel = (Stereo::Both(1.0) - sustainLevel) * s.decayLeft + sustainLevel;
    } else {
      s.envLevel = Max(s.envLevel - s.envStep, sustainLevel);
    }
    if (s.envLevel.l <= sustainLevel.l + kSilent) s.stage.l = kSustain;
    if (s.envLevel.r <= sustainLevel.r + kSilent) s.stage.r = kSustain;
  } else {
    return false;
  }
  Store(s.active, _mm_cmplt_pd(Both(kSilent), Load(s.envLevel)));
  return true;
}

}  // namespace

Stereo StageRate(Stereo time) {
  const Stereo m = Max(time, 0.0);
  return Stereo::Both(1.0) / (m * m * m * kLongestStage + 1.0);
}

namespace {

// A trigger, a release, an attack that ends or lanes in different stages: each lane on
// its own, then the output. Out of line, so that the steady path stays small.
[[gnu::noinline]] void ChangeStage(Node& n, EnvelopeState& s, const Voice& voice, bool exponential) {
  const Stereo attack = Peek(n, 0);
  const Stereo decay = Peek(n, 1);
  const Stereo sustain = Peek(n, 2);
  const Stereo release = Peek(n, 3);

  // Rates are computed only when a lane changes stage.
  if (voice.trigger.l >= 0.5 || voice.trigger.r >= 0.5) {
    const Stereo rate = StageRate(attack);
    for (int lane = 0; lane < 2; ++lane) {
      if (!(LaneOf(voice.trigger, lane) >= 0.5)) continue;
      LaneOf(s.stage, lane) = kAttack;
      LaneOf(s.envLevel, lane) = 0.0;
      LaneOf(s.envStep, lane) = LaneOf(rate, lane);
    }
  }
  const bool released[2] = {voice.gate.l < 0.5, voice.gate.r < 0.5};
  if ((released[0] && s.stage.l <= kSustain) || (released[1] && s.stage.r <= kSustain)) {
    const Stereo rate = StageRate(release);
    const Stereo factor = CurveFactor(rate);
    for (int lane = 0; lane < 2; ++lane) {
      if (!released[lane] || !(LaneOf(s.stage, lane) <= kSustain)) continue;
      LaneOf(s.stage, lane) = kRelease;
      LaneOf(s.envStep, lane) = LaneOf(s.envLevel, lane) * LaneOf(rate, lane);
      LaneOf(s.curveFactor, lane) = LaneOf(factor, lane);
    }
  }
  for (int lane = 0; lane < 2; ++lane) {
    if (!released[lane]) continue;
    double& level = LaneOf(s.envLevel, lane);
    level = exponential ? level * LaneOf(s.curveFactor, lane) : Max(level - LaneOf(s.envStep, lane), 0.0);
  }

  const Stereo sustainLevel = Max(sustain, 0.0);
  if (s.stage.l == kSustain && s.stage.r == kSustain) {
    // Held: the contour follows the sustain input.
    s.envLevel = sustainLevel;
  } else {
    // A lane that sustains while the other does not keeps its level for this sample.
    for (int lane = 0; lane < 2; ++lane) {
      if (LaneOf(s.stage, lane) != kDecay) continue;
      const double sl = LaneOf(sustainLevel, lane);
      double& level = LaneOf(s.envLevel, lane);
      if (exponential) {
        double& left = LaneOf(s.decayLeft, lane);
        left = left * LaneOf(s.curveFactor, lane);
        level = (1.0 - sl) * left + sl;
      } else {
        level = Max(level - LaneOf(s.envStep, lane), sl);
      }
      if (level <= sl + kSilent) LaneOf(s.stage, lane) = kSustain;
    }
    bool attackEnds[2] = {false, false};
    for (int lane = 0; lane < 2; ++lane) {
      if (LaneOf(s.stage, lane) != kAttack) continue;
      double& level = LaneOf(s.envLevel, lane);
      level = Min(level + LaneOf(s.envStep, lane), 1.0);
      attackEnds[lane] = level == 1.0;
    }
    if (attackEnds[0] || attackEnds[1]) {
      const Stereo rate = StageRate(decay);
      const Stereo factor = CurveFactor(rate);
      for (int lane = 0; lane < 2; ++lane) {
        if (!attackEnds[lane]) continue;
        LaneOf(s.stage, lane) = kDecay;
        LaneOf(s.envStep, lane) = (1.0 - LaneOf(sustainLevel, lane)) * LaneOf(rate, lane);
        LaneOf(s.curveFactor, lane) = LaneOf(factor, lane);
        LaneOf(s.decayLeft, lane) = 1.0;
      }
    }
  }
  s.active = Mask(s.stage.l == kAttack || s.envLevel.l > kSilent, s.stage.r == kAttack || s.envLevel.r > kSilent);
  n.out = s.envGain * s.envLevel;
}

}  // namespace

template <Reach reach>
void ProcessEnvelope(Engine& e, Node& n) {
  if (!BeginSample<reach>(e, n)) return;
  EvalInputs<reach>(e, n, 5);
  EnvelopeState& s = StateOf<EnvelopeState>(n);
  const std::uint16_t mode = Param16(n);
  const bool exponential = (mode & kExponential) != 0;
  const Voice& voice = *e.currentVoice;

  if (e.ControlTick()) {
    const Stereo gain = Peek(n, 4);
    s.envGain = (mode & kLevelScaleGain) ? FastExp2((gain - 0.75) * 128.0 / 6.0) : gain;
  }
  if (!SteadyStep(s, voice, exponential, Peek(n, 2))) {
    // The last thing done: the steady path then needs no registers saved around a call.
    ChangeStage(n, s, voice, exponential);
    return;
  }
  n.out = s.envGain * s.envLevel;
}

namespace {

constexpr TypeNumber kEnvelopeNumbers[] = {{kEnvelopeType, EXEMUSIC_STEPPED(ProcessEnvelope, 5)}};
constexpr const char* kEnvelopeRoles[] = {"attack", "decay", "sustain", "release", "gain"};
InputUnit EnvelopeUnit(int input, std::uint32_t params) {
  switch (input) {
    case 0:
    case 1:
    case 3: return InputUnit::kStageTime;
    case 2: return InputUnit::kAmplitude;
    case 4: return (params & kLevelScaleGain) ? InputUnit::kLevel : InputUnit::kAmplitude;
    default: return InputUnit::kNone;
  }
}
constexpr ParamField kEnvelopeFields[] = {{"exponential", 6, 1, FieldKind::kFlag},
    {"logGain", 7, 1, FieldKind::kFlag}};
constexpr NodeDescriptor kEnvelopeTypes[] = {
    {.name = "Envelope", .numbers = kEnvelopeNumbers, .paramWords = 1, .minInputs = 5, .roles = kEnvelopeRoles, .fields = kEnvelopeFields, .unitOf = EnvelopeUnit},
};

}  // namespace

std::span<const NodeDescriptor> EnvelopeTypes() { return kEnvelopeTypes; }

}  // namespace exemusic
