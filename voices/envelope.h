// Envelope: the attack-decay-sustain-release contour of a voice, started by the current
// voice's trigger and released when its gate drops. Linear attack; linear or exponential
// decay and release; gain used as given or on the level scale.
#pragma once

#include "../engine/node_types.h"

namespace exemusic {

struct EnvelopeState {
  Stereo active;       // lane mask: attacking, or level above 2^-16
  Stereo stage;        // 0.0 idle, 0.5 attack, 1.0 decay, 2.0 sustain, 10.0 release
  Stereo envLevel;     // contour, 0..1
  Stereo envStep;      // linear step per sample of the current stage
  Stereo curveFactor;  // per-sample factor of an exponential decay or release
  Stereo decayLeft;    // exponential decay: part of the way to the sustain level still to go
  Stereo envGain;      // recomputed at controlTick
};
EXEMUSIC_STATE_LAYOUT(EnvelopeState);

// Per-sample rate of a stage from its 0..1 time input: the stage lasts x^3 * 418381.75 + 1
// samples (negative and NaN times act as 0).
Stereo StageRate(Stereo time);

inline constexpr int kEnvelopeType = 5;

std::span<const NodeDescriptor> EnvelopeTypes();

}  // namespace exemusic
