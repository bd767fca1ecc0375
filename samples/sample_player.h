// SamplePlayer plays a sample source at a pitch, from a start point, forward or backward,
// with an optional cross-faded loop. DlsWave offers one wave of the sound bank as a source.
#pragma once

#include "../engine/kernels.h"
#include "../engine/node_types.h"

namespace exemusic {

inline constexpr int kSamplePlayerType = 42, kDlsWaveType = 52;

std::span<const NodeDescriptor> SamplePlayerTypes();

struct SamplePlayerState {
  Stereo active;             // never written: a player is not a voice's end
  Stereo position;           // frames, relative to startPosition
  Stereo loopStart;          // frames, loopStart <= loopEnd
  Stereo loopEnd;
  Stereo crossfadeLength;    // frames, at least 1
  Stereo loopEntered;        // lane mask: the lane's position has been inside the loop
  Stereo startPosition;      // frames
  Stereo rate;               // frames per sample
  Stereo unused[3];
  Stereo sourceLength;       // the source, copied at every controlTick
  const Stereo* sourceData;
};
EXEMUSIC_STATE_LAYOUT(SamplePlayerState);
EXEMUSIC_SOURCE_LAYOUT(SamplePlayerState);

struct DlsWaveState {
  Stereo active;
  Stereo unused[10];
  Stereo sourceLength;
  const Stereo* sourceData;
};
EXEMUSIC_STATE_LAYOUT(DlsWaveState);
EXEMUSIC_SOURCE_LAYOUT(DlsWaveState);

// Parameter bits shared by the nodes that play a source: bits 0..2 nonzero take input
// 0's node, otherwise bits 4..11 name a sample slot.
inline bool SourceFromInput(std::uint16_t params) { return (params & 7u) != 0; }
inline unsigned SlotOf(std::uint16_t params) { return (params >> 4) & 0xFFu; }

// Copies the source the parameter word chooses into `length` and `data`: input 0's
// sample-source fields (empty when that node offers none) or a sample slot (empty when
// unused or outside the table).
void TakeSource(const Engine& e, const Node& n, std::uint16_t params, Stereo* length, const Stereo** data);

// Frames per sample for a transposition in semitones / 128: 0 plays the source at its
// own speed, 12/128 an octave up.
inline Stereo TranspositionRate(Stereo transpose) { return FastExp2(transpose * 128.0 * k::Twelfth); }

// The validator's check of a slot-playing parameter word.
const char* CheckSlotParams(std::uint32_t params);

}  // namespace exemusic
