// Noise (type 8): white, pink or a blend, drawn every sample; RandomValue (type 35): one
// draw per instance of the node, so every note built with it gets its own value.
#pragma once

#include "../engine/node_types.h"

namespace exemusic {

inline constexpr int kNoiseType = 8, kRandomValueType = 35;

std::span<const NodeDescriptor> NoiseTypes();

struct NoiseState {
  Stereo active;  // never written
  Stereo pink0;   // slowest pole of the pink filter
  Stereo pink1;
  Stereo pink2;   // fastest pole
};
EXEMUSIC_STATE_LAYOUT(NoiseState);

}  // namespace exemusic
