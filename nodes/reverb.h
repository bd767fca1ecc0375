// Reverb: eight damped feedback combs in parallel, then four Schroeder all-passes in
// series and a DC blocker, over the mono sum of the input; a 23-frame spread between the
// lanes' line lengths makes the tail stereo.
#pragma once

#include "../engine/node_types.h"

namespace exemusic {

inline constexpr int kReverbType = 36;

std::span<const NodeDescriptor> ReverbTypes();

inline constexpr int kReverbLines = 12;
inline constexpr int kReverbCombs = 8;
inline constexpr int kReverbLineFrames = 1640;  // the longest comb plus the spread

struct ReverbState {
  Stereo active;  // the DC blocker's output: the wet signal, nonzero while the tail rings
  Stereo dcLastIn;
  Stereo linePosition[kReverbLines];  // read and write index inside each line, per lane
  Stereo combFilter[kReverbCombs];    // damping low-pass state of each comb
};
EXEMUSIC_STATE_LAYOUT(ReverbState);

}  // namespace exemusic
