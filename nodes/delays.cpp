/*
 * Delay and FeedbackDelay over a per-node ring of 176400 stereo frames. On control ticks
 * DelayPosition places each lane's read index behind its write position and sets an all-pass
 * coefficient from the fractional part of the delay. Each sample reads the ring frame, writes with
 * DelayWrite, which advances both indexes so their distance holds until the next tick, and passes
 * the read through Interpolate. FeedbackDelay writes a damped mix of input and scaled wet output
 * instead of the plain input.
 */
#include "delays.h"

#include <cmath>

#include "../engine/engine.h"

namespace exemusic {

namespace {

// Equals kDelayRingFrames.
constexpr double kRingLength = 176400.0;
constexpr double kMinDelay = 4.0;
constexpr double kMaxFeedback = 0.997650146484375;
// Any of parameter bits 0..3 set means input 1 is a number of samples.
constexpr std::uint16_t kSampleTimeBits = 0x000F;
constexpr std::uint16_t kPingPongBit = 0x0080;

Stereo* Ring(Node& n) { return static_cast<Stereo*>(n.buffer); }

// Ring positions are whole numbers in 0..176399.
std::int32_t Frame(double position) { return ConvertToInt(position); }

// Needs a position below kRingLength, so one subtraction wraps it.
double Advance(double position) {
  position = position + 1.0;
  return position >= kRingLength ? position - kRingLength : position;
}

// The frame at the read index, each lane from its own index.
Stereo ReadRing(Node& n, const DelayState& s) {
  const Stereo* ring = Ring(n);
  return {ring[Frame(s.readIndex.l)].l, ring[Frame(s.readIndex.r)].r};
}

// The all-pass that interpolates between ring frames; it updates lastRead and lastOut.
Stereo Interpolate(DelayState& s, Stereo r) {
  // y = coef × (r − lastOut) + lastRead: the first-order all-pass across consecutive ring frames.
  const Stereo y = (r - s.lastOut) * s.allpassCoef + s.lastRead;
  s.lastRead = r;
  s.lastOut = y;
  return y;
}

// Example: write 100, time 10.3: x = 176401 + 100 − 10.3 + 1 = 176491.7, i = 176491, e = 0.3; e
// below 0.5 gives i = 176492, e = 1.3; wrapping gives index 92 and coef (1 − 1.3)/(1 + 1.3) ≈
// −0.130.
void PositionLane(double time, double writePosition, double& readIndex, double& coef) {
  const double d = Max(kMinDelay, Min(kRingLength - 1.0, time));
  const double x = (((kRingLength + 1.0) + writePosition) - d) + 1.0;
  double i = std::floor(x);
  double e = (i + 1.0) - x;
  // Keeps the all-pass delay in 0.5..1.5 samples, where its phase is closest to linear.
  if (e < 0.5) {
    i = i + 1.0;
    e = e + 1.0;
  }
  // x stays below twice the ring length for writes inside it and d of at least 4, so one wrap
  // suffices.
  if (i >= kRingLength) i = i - kRingLength;
  readIndex = i;
  coef = (1.0 - e) / (1.0 + e);
}

template <Reach reach>
void ProcessDelay(Engine& e, Node& n) {
  if (!BeginSample<reach>(e, n)) return;
  EvalInputs<reach>(e, n, 2);
  const Stereo in = Peek(n, 0);
  DelayState& s = StateOf<DelayState>(n);
  // Positioned before the read, so a new time applies from this sample.
  if (e.ControlTick()) DelayPosition(e, n, Param16(n));
  const Stereo r = ReadRing(n, s);
  DelayWrite(n, in);
  n.out = Interpolate(s, r);
}

template <Reach reach>
void ProcessFeedbackDelay(Engine& e, Node& n) {
  if (!BeginSample<reach>(e, n)) return;
  EvalInputs<reach>(e, n, 5);
  const Stereo in = Peek(n, 0);
  const Stereo feedback = Peek(n, 2);
  const Stereo damping = Peek(n, 3);
  const Stereo mix = Peek(n, 4);
  DelayState& s = StateOf<DelayState>(n);
  const std::uint16_t param = Param16(n);
  if (e.ControlTick()) {
    DelayPosition(e, n, param);
    s.damping = Clamp(damping, 0.0, 1.0);
    s.feedback = Clamp(feedback, 0.0, kMaxFeedback);
    s.mix = Clamp(mix, 0.0, 1.0);
  }
  const Stereo y = Interpolate(s, ReadRing(n, s));
  const Stereo v = s.feedback * y + in;
  // One-pole low-pass: damping 0 writes v unchanged, damping near 1 keeps most of the previous
  // state.
  s.lowpassState = (s.lowpassState - v) * s.damping + v;
  Stereo w = s.lowpassState;
  // Swapping the lanes sends each echo to the other side.
  if (param & kPingPongBit) w = Stereo{w.r, w.l};
  DelayWrite(n, w);
  // Mix 0 outputs the dry input, mix 1 only the delayed signal.
  n.out = (y - in) * s.mix + in;
}

}  // namespace

void DelayPosition(Engine& e, Node& n, std::uint16_t param) {
  DelayState& s = StateOf<DelayState>(n);
  // Negative times become 0 and then the 4-frame minimum in PositionLane.
  Stereo t = Max(Peek(n, 1), 0.0);
  if ((param & kSampleTimeBits) == 0) t = TempoSamples(t, e.Tempo());
  s.ringLength = Stereo::Both(kRingLength);
  PositionLane(t.l, s.writePosition.l, s.readIndex.l, s.allpassCoef.l);
  PositionLane(t.r, s.writePosition.r, s.readIndex.r, s.allpassCoef.r);
}

void DelayWrite(Node& n, Stereo value) {
  DelayState& s = StateOf<DelayState>(n);
  Stereo* ring = Ring(n);
  ring[Frame(s.writePosition.l)].l = value.l;
  ring[Frame(s.writePosition.r)].r = value.r;
  s.writePosition = {Advance(s.writePosition.l), Advance(s.writePosition.r)};
  s.readIndex = {Advance(s.readIndex.l), Advance(s.readIndex.r)};
}

namespace {

constexpr TypeNumber kDelayNumbers[] = {{kDelayType, EXEMUSIC_STEPPED(ProcessDelay, 2)}};
constexpr const char* kDelayRoles[] = {"signal", "time"};
constexpr ParamField kDelayFields[] = {{"samples", 0, 1, FieldKind::kFlag}};
constexpr TypeNumber kFeedbackDelayNumbers[] = {{kFeedbackDelayType, EXEMUSIC_STEPPED(ProcessFeedbackDelay, 5)}};
constexpr const char* kFeedbackDelayRoles[] = {"signal", "time", "feedback", "damping", "mix"};
constexpr ParamField kFeedbackDelayFields[] = {{"samples", 0, 1, FieldKind::kFlag},
    {"pingPong", 7, 1, FieldKind::kFlag}};
// The time is a note value unless the parameters give it in samples.
InputUnit DelayUnit(int input, std::uint32_t params) {
  // The unit follows the samples flag in the node's parameters.
  return input == 1 && (params & kSampleTimeBits) == 0 ? InputUnit::kNoteLength : InputUnit::kNone;
}
constexpr NodeDescriptor kDelaysTypes[] = {
    {.name = "Delay", .numbers = kDelayNumbers, .paramWords = 1, .minInputs = 2, .roles = kDelayRoles, .fields = kDelayFields, .unitOf = DelayUnit, .bufferBytes = kDelayRingFrames * sizeof(Stereo)},
    {.name = "FeedbackDelay", .numbers = kFeedbackDelayNumbers, .paramWords = 1, .minInputs = 5, .roles = kFeedbackDelayRoles, .fields = kFeedbackDelayFields, .unitOf = DelayUnit, .bufferBytes = kDelayRingFrames * sizeof(Stereo)},
};

}  // namespace

std::span<const NodeDescriptor> DelaysTypes() { return kDelaysTypes; }

}  // namespace exemusic
