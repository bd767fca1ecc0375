/*
 * Records the input into the node's buffer and, while either lane of the gate input (1) is above
 * 0.5, replaces the output with a transformed playback, fading the wet share back out over 32
 * samples once the gate closes. Each sample ProcessBufferFx evaluates the six inputs, refreshes
 * BufferFxState from inputs 2 to 5 on control ticks, records, and hands playback to one of four
 * mode steps that move readPosition and shape current. StartPlayback resets the playback fields
 * when the gate opens; ReadSource supplies the effect signal from readPosition.
 */
#include "buffer_fx.h"

#include <cmath>
#include <utility>

#include "../engine/engine.h"
#include "../samples/sample_source.h"

namespace exemusic {

namespace {

// Equals kBufferFxFrames: the wrap point of the ring modes and the upper limit of readPosition.
constexpr double kLength = 352800.0;  // 8.0 × 44100.0
constexpr double kFadeSteps = 32.0;
// Divides squared amounts into per-sample speed changes: an amount of 1.0 takes a speed of 1.0 to
// 0 in 4096 samples.
constexpr double kTapeStep = 4096.0;  // 0.125 × 32768
constexpr double kMinSegment = 32.0;
constexpr double kMinSegmentFactor = 0.125;
// Input 3's right lane times 32768 seeds the left lane; the right lane's seed is kRightSeedOffset
// higher, so the lanes start from different seeds.
constexpr double kSeedScale = 32768.0;
constexpr std::uint32_t kRightSeedOffset = 1023;

// The values of the `mode` field; any mode above kReverse passes the input dry.
enum Mode : std::uint16_t { kTapeStop = 0, kSegmentRepeat = 1, kGrains = 2, kReverse = 3 };

Stereo* Frames(Node& n) { return static_cast<Stereo*>(n.buffer); }

// A position that has reached the end of the buffer continues from its start.
Stereo WrapEnd(Stereo p) { return Select(Mask(p.l >= kLength, p.r >= kLength), p - kLength, p); }

// Writes each lane at its own frame; positions are whole numbers inside the buffer.
void Record(Node& n, Stereo position, Stereo value) {
  Stereo* frames = Frames(n);
  frames[ConvertToInt(position.l)].l = value.l;
  frames[ConvertToInt(position.r)].r = value.r;
}

// Runs on control ticks only; the mode steps read the fields it sets every sample.
void UpdateControls(Engine& e, Node& n, BufferFxState& s, std::uint16_t mode) {
  const Stereo noteValue = Peek(n, 2);
  const Stereo amount = Peek(n, 3);
  const Stereo pair = Peek(n, 4);
  const Stereo transpose = Peek(n, 5);
  // A quarter of TempoSamples for the note value of input 2.
  s.beatLength = TempoSamples(noteValue, e.Tempo()) * 0.5 * 0.5;
  // Only the left lane of input 3 is the amount; its right lane is the grain seed read in
  // StartPlayback.
  s.span = Clamp(Stereo::Both(amount.l), 0.0, 1.0);
  // A transpose of 0 gives rate 1.0, playback at recording speed.
  s.rate = FastExp2(transpose * 128.0 * k::Twelfth);
  if (mode == kTapeStop) {
    s.amountA = s.span * s.span / kTapeStep;
    s.amountB = Stereo::Both(pair.l * pair.l / kTapeStep);  // not clamped
  } else if (mode == kSegmentRepeat) {
    // pair.l = -2 gives a segment-length factor of 0.5; pair 0 gives 1.0 for both, so segments
    // repeat unchanged.
    const Stereo r = FastExp2(pair * 0.5);
    s.amountA = Stereo::Both(r.l);
    s.amountB = Stereo::Both(r.r);
  } else if (mode == kGrains) {
    const Stereo c = Clamp(pair, 0.0, 1.0);
    s.amountA = Stereo::Both(c.l);
    s.amountB = Stereo::Both(c.r);
    // Halved so a grain starts at most half the buffer behind the write position.
    s.span = s.span * 0.5;
  }
  // Set only here, so the recording limit in ProcessBufferFx and ReadSource see them from the
  // first control tick on.
  s.sourceLength = Stereo::Both(kLength);
  s.sourceData = Frames(n);
}

// Called when the gate opens with active 0 on both lanes; tape stop and repeat restart their
// recording at frame 0, so they play only what was recorded since then.
void StartPlayback(Engine& e, Node& n, BufferFxState& s, std::uint16_t mode) {
  s.active = Stereo::Both(1.0);
  if (mode == kTapeStop || mode == kSegmentRepeat) s.writePosition = Stereo{};
  const double seed = Peek(n, 3).r;
  // A seed input whose bits are all zero takes the engine's shared random state instead.
  if (Bits(seed) != 0) {
    const std::uint32_t a = static_cast<std::uint32_t>(ConvertToInt(seed * kSeedScale));
    s.grainRandom.left = a;
    s.grainRandom.right = a + kRightSeedOffset;
  } else {
    s.grainRandom = e.random;
  }
  s.readPosition = s.writePosition;
  s.grainLeft = Stereo{};
  s.fadeCount = Stereo{};
  s.current = Stereo{};
  s.blend = Stereo{};
  s.speed = Stereo::Both(1.0);
  // In grains mode this makes the first sample's repeat end at once (grainLeft 0 minus rate),
  // counter drops to 0 and ChooseGrain runs.
  s.counter = Stereo::Both(1.0);
  s.wetCount = Stereo::Both(kFadeSteps);  // the effect cuts in at once
}

// Slows to a standstill, then speeds up until playback has caught up with the recording.
void TapeStop(BufferFxState& s, Stereo in) {
  // Once playback has caught up, the live signal passes.
  const Stereo behind = Mask(s.readPosition.l < s.writePosition.l, s.readPosition.r < s.writePosition.r);
  s.current = Select(behind, s.current, in);
  const bool slowL = s.blend.l == 0.0, slowR = s.blend.r == 0.0;
  // The speed falls by amountA per sample, never below 0, only while blend is 0; at amountA 1/4096
  // it reaches 0 after 4096 samples.
  s.speed = Select(Mask(slowL, slowR), Max(s.speed - s.amountA, 0.0), s.speed);
  // Once the speed has reached 0, blend stays 1 until StartPlayback, and the speed then grows by
  // amountB per sample with no upper limit, so playback reaches the write position.
  s.blend = Select(Mask(s.speed.l == 0.0, s.speed.r == 0.0), Stereo::Both(1.0), s.blend);
  s.speed = Select(Mask(s.blend.l != 0.0, s.blend.r != 0.0), s.speed + s.amountB, s.speed);
  s.readPosition = Min(s.readPosition + s.rate * s.speed, kLength);
}

// Repeats the start of the recording in segments whose length and speed change by
// fixed factors at every repeat.
void SegmentRepeat(BufferFxState& s) {
  const Stereo segment = Max(s.counter * s.beatLength.l, kMinSegment);
  // With span 0.5, playback fades out over 32 frames after the first half of the segment; with
  // span 1 the jump comes before any fade.
  const Stereo g = Clamp((s.readPosition - s.span * segment) / 32.0, 0.0, 1.0);
  s.current = s.current - g * s.current;
  s.current = s.current + (s.fadeFrom - s.current) * s.fadeCount / kFadeSteps;
  // Both lanes jump together when either passes the segment end.
  if (s.readPosition.l >= segment.l || s.readPosition.r >= segment.r) {
    s.speed = s.speed * s.amountB;
    s.readPosition = s.readPosition - segment;
    // The next segment's multiplier, at least 0.125: with amountA 0.5 it goes 1, 0.5, 0.25, 0.125
    // and stays there.
    s.counter = Max(kMinSegmentFactor, Min(s.writePosition, s.amountA * s.counter));
    s.fadeFrom = s.current;
    s.fadeCount = Stereo::Both(kFadeSteps);
  }
  s.readPosition = Min(s.readPosition + s.speed * s.rate, kLength);
}

// Draws the next grain from the node's own random sequence, leaving the shared one as it was.
void ChooseGrain(Engine& e, BufferFxState& s) {
  // Swapped in so StereoRandom advances the node's sequence; swapped back at the end.
  std::swap(e.random, s.grainRandom);
  const Stereo ra = StereoRandom(e.random);
  const double lo = Min(s.beatLength.l, s.beatLength.r);
  const double hi = Max(s.beatLength.l, s.beatLength.r);
  const double length = lo + (hi - lo) * std::fabs(ra.l);
  s.speed = Stereo::Both(length);
  s.grainLeft = Stereo::Both(length);
  s.readPosition = s.writePosition - s.span * std::fabs(ra.r) * kLength - 1.0;
  const Stereo rb = StereoRandom(e.random);
  // The repeat count: amountA 0.5 and |rb.l| 0.25 give floor(0.25 × 32 × 0.5 + 1) = 5.
  s.counter = Stereo::Both(std::floor(std::fabs(rb.l) * 32.0 * s.amountA.l + 1.0));
  s.blend = s.amountB * std::fabs(rb.r);
  std::swap(e.random, s.grainRandom);
}

// Repeats random slices of the recent past, each a random number of times.
void Grains(Engine& e, BufferFxState& s, Stereo in) {
  s.current = s.current + s.blend * (in - s.current);
  s.current = s.current + (s.fadeFrom - s.current) * s.fadeCount / kFadeSteps;
  // When the repeat runs out, the position jumps back by the grain length held in speed and a
  // 32-sample crossfade from the last value starts.
  s.grainLeft = s.grainLeft - s.rate;
  if (s.grainLeft.l <= 0.0 || s.grainLeft.r <= 0.0) {
    s.readPosition = s.readPosition - s.speed;  // back to the grain's start
    s.grainLeft = s.speed;
    s.counter = s.counter - 1.0;
    s.fadeFrom = s.current;
    s.fadeCount = Stereo::Both(kFadeSteps);
  }
  if (s.counter.l <= 0.0 || s.counter.r <= 0.0) ChooseGrain(e, s);
  s.readPosition = WrapEnd(s.readPosition + s.rate);
}

void Reverse(BufferFxState& s) {
  const Stereo p = s.readPosition - s.rate;
  // Playback runs backwards by rate and wraps below frame 0 to the end of the ring.
  s.readPosition = Select(Mask(p.l < 0.0, p.r < 0.0), p + kLength, p);
}

template <Reach reach>
void ProcessBufferFx(Engine& e, Node& n) {
  if (!BeginSample<reach>(e, n)) return;
  EvalInputs<reach>(e, n, 6);
  BufferFxState& s = StateOf<BufferFxState>(n);
  const std::uint16_t mode = Param16(n);
  const Stereo in = Peek(n, 0);
  // Before the mode check, so the source fields are set in every mode.
  if (e.ControlTick()) UpdateControls(e, n, s, mode);
  if (mode > kReverse) {  // no effect of that number: the input passes dry
    n.out = in;
    return;
  }

  // These modes record even while the gate is closed, so the recent past is ready when it opens.
  if (mode == kGrains || mode == kReverse) {  // a continuous ring
    Record(n, s.writePosition, in);
    s.writePosition = WrapEnd(s.writePosition + 1.0);
  }

  const Stereo gate = Peek(n, 1);
  // Gate closed: active is cleared so the next opening restarts playback, and current keeps its
  // last value while wetCount fades out.
  if (!(gate.l > 0.5 || gate.r > 0.5)) {
    s.active = Stereo{};
    s.wetCount = Max(s.wetCount - 1.0, 0.0);
  } else {
    if (s.active.l == 0.0 && s.active.r == 0.0) StartPlayback(e, n, s, mode);
    // Once through the buffer from the edge on; nothing before the first controlTick.
    if ((mode == kTapeStop || mode == kSegmentRepeat) &&
        (s.writePosition.l < s.sourceLength.l || s.writePosition.r < s.sourceLength.r)) {
      Record(n, s.writePosition, in);
      s.writePosition = s.writePosition + 1.0;
    }
    // Read at the position the previous sample's mode step left.
    s.current = ReadSource(n, s.readPosition);
    s.fadeCount = Max(s.fadeCount - 1.0, 0.0);
    switch (mode) {
      case kTapeStop: TapeStop(s, in); break;
      case kSegmentRepeat: SegmentRepeat(s); break;
      case kGrains: Grains(e, s, in); break;
      default: Reverse(s); break;
    }
  }
  // wetCount 16 gives an output halfway between input and effect.
  n.out = in + (s.current - in) * s.wetCount / kFadeSteps;
}

}  // namespace

namespace {

constexpr EnumName kBufferFxModes[] = {{"tapeStop", 0}, {"repeat", 1}, {"grains", 2}, {"reverse", 3}};
constexpr TypeNumber kBufferFxNumbers[] = {{kBufferFxType, EXEMUSIC_STEPPED(ProcessBufferFx, 6)}};
constexpr const char* kBufferFxRoles[] = {"signal", "gate", "noteValue", "amount", "pair", "transpose"};
constexpr ParamField kBufferFxFields[] = {{"mode", 0, 16, FieldKind::kEnum, kBufferFxModes}};
constexpr InputUnit kBufferFxUnits[] = {InputUnit::kNone, InputUnit::kNone, InputUnit::kNoteLength,
                                        InputUnit::kNone, InputUnit::kNone, InputUnit::kTranspose};
constexpr NodeDescriptor kBufferFxTypes[] = {
    {.name = "BufferFx", .numbers = kBufferFxNumbers, .paramWords = 1, .minInputs = 6, .roles = kBufferFxRoles, .fields = kBufferFxFields, .units = kBufferFxUnits, .bufferBytes = kBufferFxFrames * sizeof(Stereo)},
};

}  // namespace

std::span<const NodeDescriptor> BufferFxTypes() { return kBufferFxTypes; }

}  // namespace exemusic
