#include "readers.h"

#include "../engine/engine.h"
#include "../nodes/arithmetic.h"

namespace exemusic {

namespace {

constexpr int kChannelOutType = 1;
// About 0.43 s time constant for the channel's level.
constexpr double kFollowerCoef = 0.9999475479125977;
// A channel sleeps once its level is at or below this (a little above 1e-5).
constexpr double kSilence = 1.0000003385357559e-05;
constexpr std::uint32_t kControllerWords = 16 * 128;

double Flag(double active) { return active != 0.0 ? 1.0 : 0.0; }

// Sleeps while silent: then the inputs stand still and `out` keeps its last value.
void ProcessChannelOut(Engine& e, Node& n) {
  ChannelOutState& s = StateOf<ChannelOutState>(n);
  if (!AnyBits(s.awake)) return;
  ProcessMultiply(e, n);
  const Stereo x = Abs(n.out);
  s.level = (s.level - x) * kFollowerCoef + x;
  s.awake = Mask(kSilence < s.level.l, kSilence < s.level.r);
}

void ProcessVoiceOut(Engine& e, Node& n) {
  if (!BeginSample(e, n)) return;
  EvalInputs(e, n, 3);
  const Stereo signal = Peek(n, 0);
  const Stereo amplitude = Peek(n, 1);
  const Stereo alive = Peek(n, 2);
  n.out = amplitude * signal;
  Active(n) = Mask(alive.l != 0.0, alive.r != 0.0);
}

// An all-ones mask is a NaN, which is not equal to 0.0: masks and 1.0 flags read alike.
void ProcessIsActive(Engine& e, Node& n) {
  if (!BeginSample(e, n)) return;
  Eval(e, n, 0);
  const Stereo& active = Active(*n.inputs[0]);
  n.out = Stereo{Flag(active.l), Flag(active.r)};
}

// One multiplication: no stamp check, and the scale is read, not evaluated.
void ProcessController(Engine& e, Node& n) { n.out = e.controllers[1 + Param16(n)] * Peek(n, 0); }

template <Stereo Voice::*Field>
void ProcessVoiceParam(Engine& e, Node& n) {
  n.out = e.currentVoice->*Field * Peek(n, 0);
}

}  // namespace

const char* CheckControllerParams(std::uint32_t params) {
  return params >= kControllerWords ? "the parameter word names a controller beyond channel 15, controller 127"
                                    : nullptr;
}

void RegisterReaders(NodeTypeTable& t) {
  Define(t, {kChannelOutType, "ChannelOut", 0, 2, ProcessChannelOut});
  Define(t, {4, "VoiceOut", 0, 3, ProcessVoiceOut});
  Define(t, {27, "IsActive", 0, 1, ProcessIsActive});
  Define(t, {29, "Controller", 1, 1, ProcessController, 0, CheckControllerParams});
  Define(t, {65, "VoiceParam", 0, 1, ProcessVoiceParam<&Voice::increment>});
  Define(t, {66, "VoiceParam", 0, 1, ProcessVoiceParam<&Voice::pitch>});
  Define(t, {67, "VoiceParam", 0, 1, ProcessVoiceParam<&Voice::velocity>});
  Define(t, {68, "VoiceParam", 0, 1, ProcessVoiceParam<&Voice::trigger>});
  Define(t, {69, "VoiceParam", 0, 1, ProcessVoiceParam<&Voice::gate>});
  Define(t, {70, "VoiceParam", 0, 1, ProcessVoiceParam<&Voice::spare>});
}

}  // namespace exemusic
