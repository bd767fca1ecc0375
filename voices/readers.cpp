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

using namespace packed;

// Per lane: all-ones where v is not 0.0; a NaN (an all-ones mask) counts as not zero.
Lanes NonZero(Lanes v) { return _mm_cmpneq_pd(v, _mm_setzero_pd()); }

// Sleeps while silent: then the inputs stand still and `out` keeps its last value.
void ProcessChannelOut(Engine& e, Node& n) {
  ChannelOutState& s = StateOf<ChannelOutState>(n);
  if (!AnyBits(s.awake)) return;
  ProcessMultiply(e, n);
  const Lanes x = Abs(Load(n.out));
  const Lanes level = _mm_add_pd(_mm_mul_pd(_mm_sub_pd(Load(s.level), x), packed::Both(kFollowerCoef)), x);
  Store(s.level, level);
  Store(s.awake, _mm_cmplt_pd(packed::Both(kSilence), level));
}

void ProcessVoiceOut(Engine& e, Node& n) {
  if (!BeginSample(e, n)) return;
  EvalInputs(e, n, 3);
  Store(n.out, _mm_mul_pd(Load(Peek(n, 1)), Load(Peek(n, 0))));
  Store(Active(n), NonZero(Load(Peek(n, 2))));
}

}  // namespace

// Input 2 is an IsActive of input 1 (an envelope) that nothing else reads: the flag is
// input 1's own, and IsActive's 1.0 or 0.0 gives the same mask.
void ProcessVoiceOutOfEnvelope(Engine& e, Node& n) {
  if (!BeginSample(e, n)) return;
  EvalInputs(e, n, 2);
  Store(n.out, _mm_mul_pd(Load(Peek(n, 1)), Load(Peek(n, 0))));
  Store(Active(n), NonZero(Load(Active(*n.inputs[1]))));
}

namespace {

// An all-ones mask is a NaN, which is not equal to 0.0: masks and 1.0 flags read alike.
void ProcessIsActive(Engine& e, Node& n) {
  if (!BeginSample(e, n)) return;
  Eval(e, n, 0);
  Store(n.out, _mm_and_pd(NonZero(Load(Active(*n.inputs[0]))), packed::Both(1.0)));
}

// One multiplication: no stamp check, and the scale is read, not evaluated.
void ProcessController(Engine& e, Node& n) { n.out = e.controllers[1 + Param16(n)] * Peek(n, 0); }

template <Stereo Voice::*Field>
void ProcessVoiceParam(Engine& e, Node& n) {
  n.out = e.currentVoice->*Field * Peek(n, 0);
}

// A voice's velocity (and its spare field) never change while the voice sounds: inside a
// voice, with a constant scale, the reader is a constant after its first call, which its
// callers then skip. A shared reader serves every voice and keeps reading.
template <Stereo Voice::*Field>
void ProcessFixedVoiceParam(Engine& e, Node& n) {
  n.out = e.currentVoice->*Field * Peek(n, 0);
  if (!n.pinned && n.inputs[0]->process == ProcessConstant) n.process = ProcessConstant;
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
  Define(t, {67, "VoiceParam", 0, 1, ProcessFixedVoiceParam<&Voice::velocity>});
  Define(t, {68, "VoiceParam", 0, 1, ProcessVoiceParam<&Voice::trigger>});
  Define(t, {69, "VoiceParam", 0, 1, ProcessVoiceParam<&Voice::gate>});
  Define(t, {70, "VoiceParam", 0, 1, ProcessFixedVoiceParam<&Voice::spare>});
}

}  // namespace exemusic
