/*
 * Plays sample sources and registers the SamplePlayer and DlsWave node types. TakeSource resolves
 * a parameter word into a source: either input 0's sample-source fields, or a sample slot whose
 * frame 0 holds the length header. At each controlTick a player refreshes that source and rebuilds
 * its start point, loop bounds, cross-fade length and rate. Every sample reads at position plus
 * start, then steps by the rate in the chosen direction, with LoopStep taking over once a lane has
 * been inside the loop.
 */
#include "sample_player.h"

#include "../engine/engine.h"
#include "sample_source.h"

namespace exemusic {

// Both outputs are cleared first, so every early return leaves an empty source that ReadSource
// reads as 0.0.
void TakeSource(const Engine& e, const Node& n, std::uint16_t params, Stereo* length, const Stereo** data) {
  *length = Stereo{};
  *data = nullptr;
  if (SourceFromInput(params)) {
    Node& in = *n.inputs[0];
    if (!OffersSource(in)) return;
    *length = SourceLength(in);
    *data = SourceData(in);
    return;
  }
  // Only reached when bits 0..2 are zero; a slot outside the table or never filled gives an empty
  // source.
  const unsigned slot = SlotOf(params);
  if (slot >= kSampleSlots) return;
  const Stereo* buffer = e.samples.slots[slot];
  if (!buffer) return;
  *length = buffer[0];  // the length header
  *data = buffer + 1;
}

// Only slot-playing words are checked; a word taking its source from input 0 passes whatever its
// slot bits hold.
const char* CheckSlotParams(std::uint32_t params) {
  if (!SourceFromInput(static_cast<std::uint16_t>(params)) && SlotOf(static_cast<std::uint16_t>(params)) >= kSampleSlots)
    return "the sample slot (parameter bits 4..11) must be 0..31";
  return nullptr;
}

namespace {

constexpr double kHalf = 0.5;

// Start point, loop bounds, cross-fade length and rate: recomputed at controlTick.
void UpdateSamplePlayer(SamplePlayerState& s, const Stereo& start, const Stereo& transpose, const Stereo& loopA,
                        const Stereo& loopB, const Stereo& crossfade) {
  const Stereo& length = s.sourceLength;
  const Stereo last = length - 1.0;
  // Start, loopA and loopB are fractions of the source length, clamped to its frames: length 1000
  // and start 0.25 give frame 250, and start 2.0 gives 999.
  s.startPosition = Max(0.0, Min(last, start * length));
  const Stereo a = Max(0.0, Min(last, loopA * length));
  const Stereo b = Max(0.0, Min(last, loopB * length));
  // Either loop point may come first; ordering them keeps loopStart <= loopEnd.
  s.loopStart = Min(a, b);
  s.loopEnd = Max(a, b);
  const Stereo amount = Clamp(crossfade, 0.0, 1.0);
  // The fade is up to half the loop: loop 200..600 with crossfade 0.5 gives 0.5 x 400 x 0.5 = 100
  // frames, and never less than 1, which keeps the divide in LoopStep finite.
  s.crossfadeLength = Max(1.0, amount * (s.loopEnd - s.loopStart) * kHalf);
  s.rate = TranspositionRate(transpose);
}

// The looped step once a lane has entered the loop: clamps p into the loop, cross-fades
// toward the partner position near the edge and carries an overshoot over to the partner.
Stereo LoopStep(Node& n, SamplePlayerState& s, Stereo& p, Stereo s1, Stereo forward, Stereo dir, Stereo step) {
  // Edge is the loop end the lane moves toward. Target is the partner end moved crossfadeLength
  // inward, so the partner is read that far ahead.
  p = Max(Min(p, s.loopEnd), s.loopStart);
  const Stereo edge = Select(forward, s.loopEnd, s.loopStart);
  const Stereo other = Select(forward, s.loopStart, s.loopEnd);
  const Stereo target = other + dir * s.crossfadeLength;
  const Stereo dist = edge - p;
  const Stereo s2 = ReadSource(n, target - dist);
  // g falls from 1 at crossfadeLength frames before the edge to 0 at the edge, fading from s1 into
  // s2 so the jump lands on the sound already playing.
  const Stereo g = Min(Abs(dist), s.crossfadeLength) / s.crossfadeLength;
  const Stereo value = Select(s.loopEntered, s2 + g * (s1 - s2), s1);
  const Stereo next = p + step;
  const Stereo beyond = (edge - next) * dir;
  const Stereo crossed = And(s.loopEntered, Mask(beyond.l < 0.0, beyond.r < 0.0));
  // An overshoot carries over past target. Loop 200..600, fade 100, forward, p 599.5, step 1: next
  // is 600.5, beyond is -0.5, and p becomes 300 + 0.5 = 300.5.
  p = Select(crossed, target - (edge - next), next);
  return value;
}

template <Reach reach>
void ProcessSamplePlayer(Engine& e, Node& n) {
  if (!BeginSample<reach>(e, n)) return;
  EvalInputs<reach>(e, n, 7);
  const Stereo start = Peek(n, 1);
  const Stereo transpose = Peek(n, 2);
  const Stereo direction = Peek(n, 3);
  const Stereo loopA = Peek(n, 4);
  const Stereo loopB = Peek(n, 5);
  const Stereo crossfade = Peek(n, 6);
  SamplePlayerState& s = StateOf<SamplePlayerState>(n);
  const std::uint16_t params = Param16(n);
  // The source and derived values change only at control ticks; between them the state holds.
  if (e.ControlTick()) {
    TakeSource(e, n, params, &s.sourceLength, &s.sourceData);
    UpdateSamplePlayer(s, start, transpose, loopA, loopB, crossfade);
  }

  // A direction below 0.5 plays forward; the lanes may differ.
  const Stereo forward = Mask(direction.l < 0.5, direction.r < 0.5);
  const Stereo dir = Select(forward, Stereo::Both(1.0), Stereo::Both(-1.0));
  const Stereo step = s.rate * dir;
  // Position is kept relative to startPosition, so moving the start moves playback with it.
  Stereo p = s.position + s.startPosition;
  const Stereo s1 = ReadSource(n, p);
  Stereo value = s1;
  // Bit 3 is the loop flag.
  if ((params & 8u) != 0) {
    // loopEntered is only ever OR-ed, so once a lane's position lies inside the loop it stays
    // looped.
    s.loopEntered = Or(s.loopEntered, Mask(s.loopStart.l <= p.l && p.l <= s.loopEnd.l,
                                           s.loopStart.r <= p.r && p.r <= s.loopEnd.r));
    if (AnyBits(s.loopEntered)) {
      value = LoopStep(n, s, p, s1, forward, dir, step);
    } else {
      p = p + step;
    }
  } else {
    p = p + step;
  }
  const Stereo& length = s.sourceLength;
  // Clamping to -1..length keeps a lane that left the sample just outside it, reading silence,
  // rather than drifting further.
  p = Max(-1.0, Min(length, p));
  // The frame read in the step that leaves the sample is not played.
  n.out = Stereo{(p.l >= length.l || p.l < 0.0) ? 0.0 : value.l, (p.r >= length.r || p.r < 0.0) ? 0.0 : value.r};
  s.position = p - s.startPosition;
}

// DlsWave only publishes a sound-bank wave as its source; its own output is never written here.
void ProcessDlsWave(Engine& e, Node& n) {
  if (!BeginSample(e, n)) return;
  DlsWaveState& s = StateOf<DlsWaveState>(n);
  const std::uint16_t wave = Param16(n);
  if (wave >= kDlsWaves) {
    s.sourceLength = Stereo{};
    s.sourceData = nullptr;
    return;
  }
  s.sourceLength = Stereo::Both(static_cast<double>(e.samples.waveLength[wave]));
  s.sourceData = e.samples.waveData[wave];
}

const char* CheckWaveParams(std::uint32_t params) {
  return params >= kDlsWaves ? "the sound-bank wave number must be 0..511" : nullptr;
}

}  // namespace

namespace {

constexpr TypeNumber kSamplePlayerNumbers[] = {{kSamplePlayerType, EXEMUSIC_STEPPED(ProcessSamplePlayer, 7)}};
constexpr const char* kSamplePlayerRoles[] = {"source", "start", "transpose", "direction", "loopA", "loopB", "crossfade"};
constexpr ParamField kSamplePlayerFields[] = {{"fromInput", 0, 1, FieldKind::kFlag},
    {"loop", 3, 1, FieldKind::kFlag},
    {"slot", 4, 8, FieldKind::kNumber}};
// The same function serves both entries, as DlsWave has no template form.
constexpr TypeNumber kDlsWaveNumbers[] = {{kDlsWaveType, ProcessDlsWave, ProcessDlsWave}};
constexpr ParamField kDlsWaveFields[] = {{"wave", 0, 16, FieldKind::kNumber}};
constexpr InputUnit kSamplePlayerUnits[] = {InputUnit::kNone, InputUnit::kNone, InputUnit::kTranspose};
constexpr NodeDescriptor kSamplePlayerTypes[] = {
    {.name = "SamplePlayer", .numbers = kSamplePlayerNumbers, .paramWords = 1, .minInputs = 7, .roles = kSamplePlayerRoles, .fields = kSamplePlayerFields, .units = kSamplePlayerUnits, .checkParams = CheckSlotParams},
    {.name = "DlsWave", .numbers = kDlsWaveNumbers, .paramWords = 1, .fields = kDlsWaveFields, .checkParams = CheckWaveParams},
};

}  // namespace

// Registered into the node type table by NodeTypes.
std::span<const NodeDescriptor> SamplePlayerTypes() { return kSamplePlayerTypes; }

}  // namespace exemusic
