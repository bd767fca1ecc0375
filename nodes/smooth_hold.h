// SmoothHold (type 55): samples its input at a rate from FrequencyMap (or while a gate
// is low) and holds it, optionally gliding from the previous value along a raised cosine.
#pragma once

#include "../engine/node_types.h"

namespace exemusic {

inline constexpr int kSmoothHoldType = 55;

std::span<const NodeDescriptor> SmoothHoldTypes();

struct SmoothHoldState {
  Stereo active;     // never written
  Stereo holdRate;   // hold periods per sample
  Stereo holdPhase;  // what is left of the current period, counting down to 0
  Stereo held;       // the value taken last
  Stereo previous;   // the value held before it
};
EXEMUSIC_STATE_LAYOUT(SmoothHoldState);

}  // namespace exemusic
