// Shaper (type 30): a memoryless curve (soft saturation, expansion, quantisation, hard
// clip with drive, cosine fold) applied between an input gain 1/L and an output gain L.
#pragma once

#include "../engine/node_types.h"

namespace exemusic {

inline constexpr int kShaperType = 30;

std::span<const NodeDescriptor> ShaperTypes();

struct ShaperState {
  Stereo active;   // never written
  Stereo curve;    // curve coefficient k, from the amount input
  Stereo inGain;   // 1 / L
  Stereo outGain;  // L
  Stereo ready;    // nonzero once the first controlTick has set the three above
};
EXEMUSIC_STATE_LAYOUT(ShaperState);

}  // namespace exemusic
