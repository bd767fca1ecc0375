#include "voice_manager.h"

#include <algorithm>

#include "../engine/engine.h"
#include "../engine/song.h"
#include "arpeggiator.h"
#include "readers.h"

namespace exemusic {

namespace {

// Level the follower of a woken channel starts from: about 4.08 s until it sleeps again.
constexpr double kWakeLevel = 0.125;
constexpr double kConcertA = 440.0;

// Cycles per sample of a pitch in note numbers. Inlined: a legato voice needs it every sample.
[[gnu::always_inline]] inline Stereo NoteIncrement(Stereo pitch) { return FastExp2((pitch - 69.0) * k::Twelfth) * kConcertA / k::SampleRate; }

void Append(std::uint32_t* queue, std::int32_t& count, std::uint32_t entry) {
  // A 33rd event between two controlTicks has no place: it is dropped (score importers
  // report such scores).
  if (count >= kNoteQueueSize) return;
  queue[count++] = entry;
}

void HeldNoteScan(VoiceBank& bank, VoiceManagerState& s) {
  if (bank.heldCount == 0) bank.arpNote = -1;
  bank.heldCount = 0;
  bank.lowestHeld = kNotes;
  for (int note = kNotes - 1; note >= 0; --note) {
    if (bank.heldSerial[note] == 0) continue;
    if (bank.heldCount == 0) bank.highestHeld = note;
    ++bank.heldCount;
    bank.lowestHeld = note;
  }
  if (bank.arpNote == -1) {
    s.arpCountdown = Stereo{};
    s.arpGate = Stereo{};
    s.arpStep = 0;
  } else {
    if (bank.arpNote > bank.highestHeld) bank.arpNote = bank.highestHeld;
    if (bank.arpNote < bank.lowestHeld) bank.arpNote = bank.lowestHeld;
  }
  bank.notesChanged = 0;
}

void Retarget(Voice& v, std::int32_t note) {
  v.note = note;
  v.glideTo = Stereo::Both(note);
  v.glideFrom = v.glidePitch;
  v.glideCount = Stereo{};
}

void HandleNoteOffs(VoiceBank& bank, VoiceManagerState& s) {
  while (s.noteOffCount > 0) {
    const std::int32_t n = static_cast<std::int32_t>(s.noteOffQueue[--s.noteOffCount] & 0xFF);
    Voice* voice = nullptr;
    for (int i = bank.voiceCount - 1; i >= 0; --i) {
      Voice& candidate = bank.voices[bank.voiceList[i]];
      if (candidate.note == n) {
        voice = &candidate;
        break;
      }
    }
    if (!voice) continue;
    if (voice == bank.legatoVoice) {
      // Glide back to the most recently pressed note still held.
      std::int32_t latest = -1;
      std::uint32_t latestSerial = 0;
      for (std::int32_t note = bank.highestHeld; note >= bank.lowestHeld; --note) {
        if (bank.heldSerial[note] > latestSerial) {
          latestSerial = bank.heldSerial[note];
          latest = note;
        }
      }
      if (latest >= 0) {
        Retarget(*voice, latest);
        continue;
      }
      bank.legatoVoice = nullptr;
    }
    voice->note = -1;
    voice->gate = Stereo{};
  }
}

void HandleNoteOns(Engine& e, Node& n, VoiceBank& bank, VoiceManagerState& s) {
  const int slots = Polyphony(Param32(n));
  const std::uint32_t templateWord = e.image[n.wordIndex + 1];
  while (s.noteOnCount > 0) {
    const std::uint32_t entry = s.noteOnQueue[--s.noteOnCount];
    const std::int32_t note = static_cast<std::int32_t>(entry & 0xFF);
    const std::uint32_t velocity = entry >> 8;
    if (bank.legatoVoice) {
      Retarget(*bank.legatoVoice, note);
      continue;
    }
    Voice* chosen = nullptr;
    Voice* oldestReleased = nullptr;
    Voice* oldestHeld = nullptr;
    for (int slot = slots - 1; slot >= 0; --slot) {
      Voice& v = bank.voices[slot];
      if (!v.root) {
        chosen = &v;
        bank.voiceList[bank.voiceCount++] = slot;
        break;
      }
      Voice*& oldest = v.note < 0 ? oldestReleased : oldestHeld;
      if (!oldest || v.serial < oldest->serial) oldest = &v;
    }
    if (!chosen) {
      chosen = oldestReleased ? oldestReleased : oldestHeld;
      e.ReleaseNode(chosen->root);
    }
    Voice& v = *chosen;
    v.serial = e.voiceSerial++;
    v.note = note;
    v.basePitch = Stereo::Both(static_cast<double>(note) / 128.0);
    v.velocity = Stereo::Both(static_cast<double>(velocity) / 128.0);
    v.baseIncrement = NoteIncrement(Stereo::Both(note));
    v.gate = Stereo::Both(1.0);
    v.trigger = Stereo::Both(1.0);
    v.root = e.InstantiateNode(templateWord, 0);
    // The copy just built is what the node table names at the template's words.
    for (int i = 0; i < bank.programLength; ++i) v.steps[i] = ResolveStep(e, bank.program[i]);
    if (AnyBits(s.glideSamples)) {
      bank.legatoVoice = &v;
      v.glideFrom = v.glideTo = Stereo::Both(note);
      v.glideCount = Stereo{};
    }
  }
}

void AdvanceGlide(Voice& v, const VoiceManagerState& s) {
  // A zero glide length divides to NaN or infinity, which the limit turns into 1.0.
  const Stereo t = Min(v.glideCount / s.glideSamples, 1.0);
  v.glidePitch = v.glideFrom + t * (v.glideTo - v.glideFrom);
  v.basePitch = v.glidePitch / 128.0;
  v.baseIncrement = NoteIncrement(v.glidePitch);
  v.glideCount += Stereo::Both(1.0);
}

void RunVoices(Engine& e, Node& n, VoiceBank& bank, const VoiceManagerState& s, const Stereo& transpose) {
  const int steps = e.timedProcess ? 0 : bank.programLength;
  for (int i = bank.voiceCount - 1; i >= 0; --i) {
    Voice& v = bank.voices[bank.voiceList[i]];
    e.currentVoice = &v;
    if (&v == bank.legatoVoice) AdvanceGlide(v, s);
    v.pitch = v.basePitch + transpose;
    v.increment = v.baseIncrement * s.transposeFactor;
    Node& root = *v.root;
    if (steps != 0) {
      RunProgram(e, v.steps, v.steps + steps);
    } else {
      root.process(e, root);
    }
    n.out += root.out;
    v.trigger = Stereo{};
    if (AnyBits(Active(root))) continue;
    e.ReleaseNode(v.root);
    v.root = nullptr;
    --bank.voiceCount;
    if (i != bank.voiceCount) bank.voiceList[i] = bank.voiceList[bank.voiceCount];
    if (&v == bank.legatoVoice) bank.legatoVoice = nullptr;
  }
}

[[gnu::noinline]] void RunManager(Engine& e, Node& n);

// Most samples of most managers have nothing to do: no voice sounds, no note waits and no
// arpeggio runs. They take this short path, which costs little more than the inputs.
// The `active` flag needs no store here: it follows the held notes, which change only where
// RunManager runs (a change of notes takes the long path), and it stored the flag then.
void ProcessVoiceManager(Engine& e, Node& n) {
  if (!BeginSample(e, n)) return;
  // Input 0, the template, is never evaluated.
  Eval(e, n, 1);
  Eval(e, n, 2);
  Eval(e, n, 3);
  const VoiceBank& bank = BankOf(n);
  if (bank.voiceCount != 0 || bank.notesChanged || e.ControlTick() || ArpMode(Param32(n)) != 0) {
    RunManager(e, n);
    return;
  }
  n.out = Stereo{};
}

void RunManager(Engine& e, Node& n) {
  const Stereo transpose = Peek(n, 1);
  const Stereo glide = Peek(n, 2);
  VoiceManagerState& s = StateOf<VoiceManagerState>(n);
  VoiceBank& bank = BankOf(n);
  if (bank.notesChanged) HeldNoteScan(bank, s);
  if (ArpMode(Param32(n)) != 0) ArpTick(e, n, Param32(n));
  if (e.ControlTick()) {
    if (!AnyBits(glide)) {
      s.glideSamples = Stereo{};
    } else {
      const Stereo length = TempoSamples(glide, e.Tempo());
      s.glideSamples = Stereo{glide.l >= 1.0 ? 1.0 : length.l, glide.r >= 1.0 ? 1.0 : length.r};
    }
    HandleNoteOffs(bank, s);
    HandleNoteOns(e, n, bank, s);
    s.transposeFactor = FastExp2(transpose * 128.0 * k::Twelfth);
  }
  n.out = Stereo{};
  RunVoices(e, n, bank, s, transpose);
  s.active = Stereo::Both(bank.heldCount > 0 ? 1.0 : 0.0);
}

// Within one block the voices' memory comes back only at its end, so a manager can hold
// its polyphony plus every voice it starts in the block: a full note queue at the block
// start and an arpeggio step at each control tick (of blocks up to 1024 samples; longer
// blocks are rare enough to fall back on the allocator).
void ReserveVoices(Engine& e, Node& n) {
  const std::uint32_t controlTicks = ReadSequenceHeader(e.sequence.data()).blockSize / 16 + 1;
  const int copies = Polyphony(Param32(n)) + kNoteQueueSize + static_cast<int>(std::min(controlTicks, 64u));
  e.ReserveInstances(e.image[n.wordIndex + 1], copies);
  VoiceBank& bank = BankOf(n);
  const std::vector<WordStep> program = BuildProgram(e, e.image[n.wordIndex + 1], true);
  bank.programLength = program.size() <= kMaxVoiceSteps ? static_cast<std::int32_t>(program.size()) : 0;
  std::copy_n(program.begin(), bank.programLength, bank.program);
}

}  // namespace

void QueueNoteOn(VoiceManagerState& s, std::uint32_t entry) { Append(s.noteOnQueue, s.noteOnCount, entry); }

void DeliverNote(Engine& e, int channel, std::uint32_t note, std::int32_t velocity, bool isOn) {
  ChannelOutState& out = StateOf<ChannelOutState>(*e.nodeTable[3 * (channel + 1)]);
  out.awake = Mask(true, true);
  out.level = Stereo::Both(kWakeLevel);
  // Notes above 127 have no entry in the held-note table: the event ends here.
  if (note >= kNotes) return;

  std::uint32_t w = kChannelListStart;
  for (int c = 0; c < channel; ++c) w += 1 + HeadInputs(e.image[w]);
  Node& list = *e.nodeTable[w];
  for (int k = list.inputCount - 1; k >= 0; --k) {
    Node& manager = *list.inputs[k];
    const std::uint32_t params = Param32(manager);
    if (note < LowestNote(params) || note > HighestNote(params)) continue;
    VoiceBank& bank = BankOf(manager);
    VoiceManagerState& s = StateOf<VoiceManagerState>(manager);
    bank.notesChanged = 1;
    const std::uint32_t entry = (static_cast<std::uint32_t>(velocity) << 8) | note;
    if (isOn) {
      bank.heldSerial[note] = ++e.noteSerial;
      if (ArpMode(params) != 0) {
        if (ArpRestarts(params)) bank.arpNote = -1;
      } else {
        QueueNoteOn(s, entry);
      }
    } else {
      bank.heldSerial[note] = 0;
      if (ArpMode(params) == 0) Append(s.noteOffQueue, s.noteOffCount, entry);
    }
    return;
  }
}

namespace {

constexpr EnumName kArpModes[] = {{"off", 0}, {"up", 1}, {"down", 2}, {"chord", 3}};
constexpr TypeNumber kVoiceManagerNumbers[] = {{kVoiceManagerType, ProcessVoiceManager}};
constexpr const char* kVoiceManagerRoles[] = {"template", "transpose", "glide", "arpStep"};
constexpr InputUnit kVoiceManagerUnits[] = {InputUnit::kNone, InputUnit::kTranspose, InputUnit::kNoteLength,
                                            InputUnit::kNoteLength};
constexpr ParamField kVoiceManagerFields[] = {{"notes", 0, 16, FieldKind::kRange, {}, 0x7F00},
    {"arp", 16, 4, FieldKind::kEnum, kArpModes},
    {"octaves", 20, 4, FieldKind::kNumber},
    {"pattern", 24, 5, FieldKind::kPattern},
    {"polyphony", 29, 2, FieldKind::kPolyphony},
    {"restart", 31, 1, FieldKind::kFlag}};
constexpr NodeDescriptor kVoiceManagerTypes[] = {
    {.name = "VoiceManager", .numbers = kVoiceManagerNumbers, .paramWords = 2, .minInputs = 4,
     .roles = kVoiceManagerRoles, .fields = kVoiceManagerFields, .units = kVoiceManagerUnits, .bufferBytes = kVoiceBankBytes,
     .reserve = ReserveVoices},
};

}  // namespace

std::span<const NodeDescriptor> VoiceManagerTypes() { return kVoiceManagerTypes; }

}  // namespace exemusic
