// Oscillator (type 6), the modulation source, and SuperOscillator (type 7), the audio
// oscillator of one to seven detuned copies; both advance their phases with WaveformStep.
#pragma once

#include <cstdint>

#include "../engine/node_types.h"

namespace exemusic {

inline constexpr int kOscillatorType = 6, kSuperOscillatorType = 7;

std::span<const NodeDescriptor> OscillatorTypes();

inline constexpr int kOscillatorCopies = 7;

struct OscillatorState {
  Stereo active;     // all-ones in the lanes whose output phase wrapped on this sample
  Stereo cycleRate;  // cycles per sample, set at controlTick; copy 0's for type 7
  Stereo fmRate;     // input 0 x 0.5, type 7 only
  Stereo copyPhase[kOscillatorCopies];  // unwrapped phase of each copy, in cycles
  Stereo lastFrac[kOscillatorCopies];   // output phase of each copy on the previous sample
  Stereo started;    // type 7: nonzero from its first controlTick on
};
EXEMUSIC_STATE_LAYOUT(OscillatorState);

// Advances copy `copy` by one sample and returns its waveform value, chosen by bits 0..7
// of `params`. Reads inputs 1 (phase offset) and 2 (shape), which the caller has
// evaluated; every copy after the first runs 1/14 semitone below the one before.
Stereo WaveformStep(Node& n, std::uint16_t params, int copy);

}  // namespace exemusic
