#include "readers.h"

#include "../engine/engine.h"
#include "../engine/program.h"
#include "envelope.h"
#include "../nodes/arithmetic.h"

namespace exemusic {

namespace {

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
  MultiplyInputs(e, n);
  const Lanes x = Abs(Load(n.out));
  const Lanes level = _mm_add_pd(_mm_mul_pd(_mm_sub_pd(Load(s.level), x), packed::Both(kFollowerCoef)), x);
  Store(s.level, level);
  Store(s.awake, _mm_cmplt_pd(packed::Both(kSilence), level));
}

template <Reach reach>
void ProcessVoiceOut(Engine& e, Node& n) {
  if (!BeginSample<reach>(e, n)) return;
  EvalInputs<reach>(e, n, 3);
  Store(n.out, _mm_mul_pd(Load(Peek(n, 1)), Load(Peek(n, 0))));
  Store(Active(n), NonZero(Load(Peek(n, 2))));
}

}  // namespace

// Input 2 is an IsActive of input 1 (an envelope) that nothing else reads: the flag is
// input 1's own, and IsActive's 1.0 or 0.0 gives the same mask.
template <Reach reach>
void ProcessVoiceOutOfEnvelope(Engine& e, Node& n) {
  if (!BeginSample<reach>(e, n)) return;
  EvalInputs<reach>(e, n, 2);
  Store(n.out, _mm_mul_pd(Load(Peek(n, 1)), Load(Peek(n, 0))));
  Store(Active(n), NonZero(Load(Active(*n.inputs[1]))));
}
template void ProcessVoiceOutOfEnvelope<kPulled>(Engine& e, Node& n);

namespace {

// An all-ones mask is a NaN, which is not equal to 0.0: masks and 1.0 flags read alike.
template <Reach reach>
void ProcessIsActive(Engine& e, Node& n) {
  if (!BeginSample<reach>(e, n)) return;
  EvalInputs<reach>(e, n, 1);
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
// A program's step reads it as the plain reader does: it never looks at the process.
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

namespace {

// A VoiceOut whose alive input is an IsActive of its own amplitude envelope, read by
// nothing else: the envelope's flag is read directly. The IsActive would only have found
// the envelope already evaluated in this sample and copied its flag as 1.0 or 0.0.
Operation SpecialiseVoiceOut(const GraphShape& s, std::uint32_t w) {
  if (s.Inputs(w) < 3) return {};
  const std::uint32_t amplitude = s.Input(w, 1);
  const std::uint32_t alive = s.Input(w, 2);
  const bool fromEnvelope = s.IsNode(alive) && s.Type(alive) == kIsActiveType && s.Inputs(alive) >= 1 &&
                            s.references[alive] == 1 && s.Input(alive, 0) == amplitude && s.IsNode(amplitude) &&
                            s.Type(amplitude) == kEnvelopeType;
  return fromEnvelope ? Operation{EXEMUSIC_STEPPED(ProcessVoiceOutOfEnvelope, 2)} : Operation{};
}

constexpr TypeNumber kChannelOutNumbers[] = {{kChannelOutType, ProcessChannelOut}};
constexpr const char* kChannelOutRoles[] = {"signal", "volume"};
constexpr InputUnit kOutputStageUnits[] = {InputUnit::kNone, InputUnit::kAmplitude};
constexpr TypeNumber kVoiceOutNumbers[] = {{kVoiceOutType, EXEMUSIC_STEPPED(ProcessVoiceOut, 3)}};
constexpr const char* kVoiceOutRoles[] = {"signal", "amplitude", "alive"};
constexpr TypeNumber kIsActiveNumbers[] = {{kIsActiveType, EXEMUSIC_STEPPED(ProcessIsActive, 1)}};
constexpr const char* kIsActiveRoles[] = {"node"};
constexpr TypeNumber kControllerNumbers[] = {{kControllerType, ProcessController, ProcessController}};
constexpr const char* kControllerRoles[] = {"scale"};
constexpr ParamField kControllerFields[] = {{"controller", 0, 7, FieldKind::kNumber},
    {"channel", 7, 9, FieldKind::kNumber}};
constexpr EnumName kVoiceFields[] = {{"increment", kIncrementParamType}, {"pitch", kPitchParamType},
                                     {"velocity", kVelocityParamType},   {"trigger", kTriggerParamType},
                                     {"gate", kGateParamType},           {"spare", kSpareParamType}};
constexpr TypeNumber kVoiceParamNumbers[] = {
    {kIncrementParamType, ProcessVoiceParam<&Voice::increment>, ProcessVoiceParam<&Voice::increment>}, {kPitchParamType, ProcessVoiceParam<&Voice::pitch>, ProcessVoiceParam<&Voice::pitch>},
    {kVelocityParamType, ProcessFixedVoiceParam<&Voice::velocity>, ProcessVoiceParam<&Voice::velocity>},   {kTriggerParamType, ProcessVoiceParam<&Voice::trigger>, ProcessVoiceParam<&Voice::trigger>},
    {kGateParamType, ProcessVoiceParam<&Voice::gate>, ProcessVoiceParam<&Voice::gate>},           {kSpareParamType, ProcessFixedVoiceParam<&Voice::spare>, ProcessVoiceParam<&Voice::spare>}};
constexpr const char* kVoiceParamRoles[] = {"scale"};
constexpr NodeDescriptor kReadersTypes[] = {
    {.name = "ChannelOut", .numbers = kChannelOutNumbers, .minInputs = 2, .roles = kChannelOutRoles, .units = kOutputStageUnits, .everyCall = true},
    {.name = "VoiceOut", .numbers = kVoiceOutNumbers, .minInputs = 3, .roles = kVoiceOutRoles, .units = kOutputStageUnits, .specialise = SpecialiseVoiceOut},
    {.name = "IsActive", .numbers = kIsActiveNumbers, .minInputs = 1, .roles = kIsActiveRoles},
    {.name = "Controller", .numbers = kControllerNumbers, .paramWords = 1, .minInputs = 1, .roles = kControllerRoles, .fields = kControllerFields, .checkParams = CheckControllerParams, .everyCall = true},
    {.name = "VoiceParam", .numbers = kVoiceParamNumbers, .minInputs = 1, .roles = kVoiceParamRoles, .selector = "field", .selectorValues = kVoiceFields, .everyCall = true, .becomesConstant = true},
};

}  // namespace

std::span<const NodeDescriptor> ReadersTypes() { return kReadersTypes; }

}  // namespace exemusic
