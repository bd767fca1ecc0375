// Arithmetic and routing nodes: Multiply, Sum, Pan, Divide, Add, Subtract, Crossfade,
// LaneSelect, Compare, Conditional and Constant.
#pragma once

#include "../engine/engine.h"
#include "../engine/node_types.h"

namespace exemusic {

inline constexpr int kMultiplyType = 0, kMultiplyAltType = 15;
inline constexpr int kSumType = 2, kSumAltType = 21;
inline constexpr int kPanType = 13, kDivideType = 16, kAddType = 17, kSubtractType = 18, kCrossfadeType = 20;
inline constexpr int kLaneSelectType = 22, kCompareType = 25, kConditionalType = 28;

// Compare's modes: what must hold between input 0 and input 1 for an output of 1.0.
inline constexpr std::uint16_t kCompareGreater = 0, kCompareAtLeast = 1, kCompareEqual = 2, kCompareNotEqual = 3;

std::span<const NodeDescriptor> ArithmeticTypes();

// Input 1 x input 0, the inputs evaluated.
[[gnu::always_inline]] inline void MultiplyProduct(Node& n) {
  const Stereo a = Peek(n, 0);
  const Stereo b = Peek(n, 1);
  n.out = b * a;
}
// The same by the pull protocol; false when this sample's value was there already.
// Inline: ChannelOut runs it on its own record on every call, many times a sample.
[[gnu::always_inline]] inline bool MultiplyInputs(Engine& e, Node& n) {
  if (!BeginSample(e, n)) return false;
  EvalInputs(e, n, 2);
  MultiplyProduct(n);
  return true;
}

struct PanState {
  Stereo active;
  Stereo panGains;  // (gain of the left lane, gain of the right lane); 0 until the first controlTick
};
EXEMUSIC_STATE_LAYOUT(PanState);

}  // namespace exemusic
