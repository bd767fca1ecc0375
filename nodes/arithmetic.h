// Arithmetic and routing nodes: Multiply, Sum, Pan, Divide, Add, Subtract, Crossfade,
// LaneSelect, Compare, Conditional and Constant.
#pragma once

#include "../engine/node_types.h"

namespace exemusic {

void RegisterArithmetic(NodeTypeTable& t);

// The product alone: ChannelOut runs it on its own record, which never becomes a constant.
void ProcessMultiply(Engine& e, Node& n);

struct PanState {
  Stereo active;
  Stereo panGains;  // (gain of the left lane, gain of the right lane); 0 until the first controlTick
};
EXEMUSIC_STATE_LAYOUT(PanState);

}  // namespace exemusic
