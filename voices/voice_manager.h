// VoiceManager: a channel's polyphony. Note events are queued by DeliverNote and acted
// on at the next controlTick; every live voice is a private instance of the template
// behind input 0, evaluated once per sample with the engine's current voice pointing at it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../engine/node_types.h"
#include "../engine/program.h"
#include "../engine/voice.h"

namespace exemusic {

inline constexpr std::size_t kVoiceBankBytes = 314880;
inline constexpr int kMaxVoices = 64;
inline constexpr int kNoteQueueSize = 32;
inline constexpr int kNotes = 128;

// The manager's work buffer; zero-filled at init, which is every field's start value.
struct VoiceBank {
  std::int32_t voiceCount;                // valid entries of voiceList
  Voice* legatoVoice;                     // the voice played legato, or null
  std::int32_t notesChanged;              // set by DeliverNote, cleared by the held-note scan
  std::int32_t heldCount;                 // from the last held-note scan
  std::int32_t lowestHeld;                // 128 when none is held
  std::int32_t highestHeld;               // kept by a scan that finds none
  std::int32_t arpNote;                   // -1: the run starts over
  std::int32_t arpOctave;
  std::int32_t arpLoopStart;              // the step the pattern goes on from after step 31
  const std::uint16_t* arpSteps;          // the pattern's 32 step words; null until first needed
  std::uint32_t heldSerial[kNotes];       // note serial of the latest note-on while held; 0: not held
  std::int32_t voiceList[kMaxVoices];     // slots in use, in no particular order
  Voice voices[kMaxVoices];
  // The template's node program, written at load; 0 steps: the voices are pulled from
  // their roots.
  std::int32_t programLength;
  WordStep program[kMaxVoiceSteps];
};
static_assert(sizeof(VoiceBank) <= kVoiceBankBytes, "VoiceBank must fit the manager's work buffer");
static_assert(std::is_trivially_copyable_v<VoiceBank> && std::is_standard_layout_v<VoiceBank>);

struct VoiceManagerState {
  Stereo active;                          // 1.0 while any note of the range is held
  std::uint32_t noteOffQueue[kNoteQueueSize];
  std::uint32_t noteOnQueue[kNoteQueueSize];  // entries: note | velocity << 8
  Stereo transposeFactor;
  Stereo arpCountdown;                    // samples left in the current step
  Stereo arpGate;                         // samples left until the current note is released
  std::int32_t arpStep;                   // next step word, 0..31
  std::int32_t noteOffCount;
  std::int32_t noteOnCount;
  Stereo glideSamples;                    // 0.0: polyphonic
  // The step length in samples, and the step input and tempo it was computed from (a tempo
  // of +0.0: none yet); the arpeggiator reads it every sample.
  Stereo arpLength, arpLengthInput, arpLengthTempo;
};
EXEMUSIC_STATE_LAYOUT(VoiceManagerState);

inline VoiceBank& BankOf(Node& manager) { return *std::launder(static_cast<VoiceBank*>(manager.buffer)); }

// Manager parameter fields (the two parameter words as one 32-bit value).
inline std::uint32_t LowestNote(std::uint32_t params) { return params & 0xFF; }
inline std::uint32_t HighestNote(std::uint32_t params) { return (params >> 8) & 0xFF; }
inline std::uint32_t ArpMode(std::uint32_t params) { return (params >> 16) & 0xF; }
inline std::uint32_t ArpOctaves(std::uint32_t params) { return (params >> 20) & 0xF; }
inline std::uint32_t ArpPattern(std::uint32_t params) { return (params >> 24) & 0x1F; }
inline int Polyphony(std::uint32_t params) { return kMaxVoices >> ((params >> 29) & 3); }
inline bool ArpRestarts(std::uint32_t params) { return (params >> 31) != 0; }

inline constexpr int kVoiceManagerType = 3;

std::span<const NodeDescriptor> VoiceManagerTypes();

// Hands a note event of a channel to the first of its voice managers (from the last)
// whose range holds the note; wakes the channel's output stage for every event.
void DeliverNote(Engine& e, int channel, std::uint32_t note, std::int32_t velocity, bool isOn);

// Appends to a manager's note-on queue; an entry beyond the queue's 32 is dropped.
void QueueNoteOn(VoiceManagerState& s, std::uint32_t entry);

}  // namespace exemusic
