#include "arpeggiator.h"

#include "../engine/engine.h"
#include "voice_manager.h"

namespace exemusic {

namespace {

// A gate that has run out is parked this far ahead, so it cannot run out again before a
// later step sets a new one.
constexpr double kParkedGate = 418381.75;
// Gate length as a divisor of the step length, by length code: a third, a half, two
// thirds, the whole step.
constexpr double kGateDivisors[4] = {3.0, 2.0, 1.5, 1.0};
constexpr int kSteps = 32;

bool AnyBelowZero(const Stereo& v) { return v.l < 0.0 || v.r < 0.0; }

}  // namespace

void ReleaseAllVoices(Node& manager) {
  VoiceBank& bank = BankOf(manager);
  for (int i = bank.voiceCount - 1; i >= 0; --i) {
    Voice& v = bank.voices[bank.voiceList[i]];
    if (bank.heldCount != 0 && &v == bank.legatoVoice) continue;
    v.gate = Stereo{};
    v.note = -1;
    if (&v == bank.legatoVoice) bank.legatoVoice = nullptr;
  }
}

void QueueArpNote(Node& manager, std::uint32_t params, std::int32_t offset, std::uint32_t velocity) {
  VoiceBank& bank = BankOf(manager);
  VoiceManagerState& s = StateOf<VoiceManagerState>(manager);
  // Notes beyond 0..255 spill into the velocity bits, as the entry's layout has it; the
  // voice only ever takes the low 8 bits as its note.
  auto entry = [&](std::int32_t note) { return static_cast<std::uint32_t>(note) | (velocity << 8); };
  const std::uint32_t mode = ArpMode(params);
  if (mode == 3) {
    for (std::int32_t n = bank.highestHeld; n >= bank.lowestHeld; --n)
      if (bank.heldSerial[n] != 0) QueueNoteOn(s, entry(n + offset));
    return;
  }
  const bool down = mode == 2;
  const std::int32_t direction = down ? -1 : 1;
  const std::int32_t first = down ? bank.highestHeld : bank.lowestHeld;
  const std::int32_t last = down ? bank.lowestHeld : bank.highestHeld;
  if (bank.arpNote == -1) {
    bank.arpOctave = 0;
    bank.arpNote = first;
  } else if (bank.arpNote == last) {
    bank.arpNote = first;
    const std::int32_t octaves = ArpOctaves(params) == 0 ? 1 : static_cast<std::int32_t>(ArpOctaves(params));
    if (++bank.arpOctave >= octaves) bank.arpOctave = 0;
  } else {
    do {
      bank.arpNote += direction;
    } while (bank.heldSerial[bank.arpNote] == 0 && bank.arpNote != last);
  }
  QueueNoteOn(s, entry(bank.arpOctave * 12 + bank.arpNote + offset));
}

void ArpTick(Engine& e, Node& manager, std::uint32_t params) {
  VoiceBank& bank = BankOf(manager);
  VoiceManagerState& s = StateOf<VoiceManagerState>(manager);
  if (!bank.arpSteps) {
    const std::uint32_t at = e.header.constantsEnd + 1 + kPatternWords * ArpPattern(params);
    bank.arpLoopStart = e.image[at];
    bank.arpSteps = &e.image[at + 1];
  }
  if (bank.heldCount == 0) {
    ReleaseAllVoices(manager);
    return;
  }
  const Stereo& input = Peek(manager, 3);
  const Stereo& tempo = e.Tempo();
  if (!SameBits(input, s.arpLengthInput) || !SameBits(tempo, s.arpLengthTempo) || !AnyBits(s.arpLengthTempo)) {
    s.arpLength = TempoSamples(input, tempo);
    s.arpLengthInput = input;
    s.arpLengthTempo = tempo;
  }
  const Stereo length = s.arpLength;
  s.arpCountdown -= Stereo::Both(1.0);
  std::uint32_t velocity = 0;
  std::int32_t offset = 0;
  if (AnyBelowZero(s.arpCountdown)) {
    const std::uint16_t w = bank.arpSteps[s.arpStep];
    velocity = (w >> 8) & 0xFF;
    offset = static_cast<std::int32_t>(w & 0x3F) - 32;
    if (w != 0) s.arpGate = length / kGateDivisors[(w >> 6) & 3];
    s.arpCountdown = length;
    if (++s.arpStep == kSteps) s.arpStep = bank.arpLoopStart;
  }
  if (velocity != 0 || AnyBelowZero(s.arpGate)) {
    if (s.arpGate.l < 0.0) s.arpGate.l = kParkedGate;
    if (s.arpGate.r < 0.0) s.arpGate.r = kParkedGate;
    ReleaseAllVoices(manager);
    if (velocity != 0) QueueArpNote(manager, params, offset, velocity);
  }
  s.arpGate -= Stereo::Both(1.0);
}

}  // namespace exemusic
