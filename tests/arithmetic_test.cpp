/*
 * Tests the arithmetic node types by building small patches with PatchBuilder, rendering them and
 * comparing the first output frame with expected values. One table covers each type on constant
 * inputs, and another test feeds NaN to divide, compare, conditional and pan. Two further tests
 * drive an Engine directly. One calls a Pan node's process at chosen sample clocks; the other
 * renders a whole song and reads node stamps to see which nodes were evaluated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/render.h"
#include "test_util.h"
#include "nodes/arithmetic.h"

namespace exemusic {
namespace {

using test::RenderProbe;


// One table row: each inputs pair is a constant's left and right lane, params go to the node
// unchanged, and left and right are the expected first output frame.
struct Case {
  const char* name;
  int type;
  std::vector<std::pair<float, float>> inputs;
  std::vector<std::uint16_t> params;
  float left, right;
};

// One node fed by constants, its first output frame.
TEST(Arithmetic, OutputsForConstantInputs) {
  // Crossfade is not clamped: at position 2 it gives 1 + 2 x (4 - 1) = 7. Pan positions are
  // clamped, so 1.7 acts as 1 and -0.3 as 0. Its centre gives sqrt(0.5) to both lanes, an
  // equal-power split.
  const Case cases[] = {
      {"multiply", kMultiplyType, {{2, 3}, {0.5f, -1}}, {}, 1, -3},
      {"multiply15", kMultiplyAltType, {{2, 3}, {4, 4}}, {}, 8, 12},
      {"sum of none", kSumType, {}, {}, 0, 0},
      {"sum of one", kSumAltType, {{0.25f, -0.5f}}, {}, 0.25f, -0.5f},
      {"sum of three", kSumType, {{1, 2}, {3, 4}, {5, 6}}, {}, 9, 12},
      // Added from the last input: -1 + 2^-60 rounds toward zero to -(1 - 2^-53), so 2^-53
      // remains; from the first, 1 + 2^-60 would round to 1 and leave 0.
      {"sum order", kSumType, {{1, 1}, {std::ldexp(1.0f, -60), std::ldexp(1.0f, -60)}, {-1, -1}}, {},
       std::ldexp(1.0f, -53), std::ldexp(1.0f, -53)},
      {"divide by zero lane", kDivideType, {{3, 3}, {0, 2}}, {}, 0, 1.5f},
      {"add", kAddType, {{1, 2}, {3, 5}}, {}, 4, 7},
      {"subtract", kSubtractType, {{1, 2}, {3, 5}}, {}, -2, -3},
      {"crossfade at 2", kCrossfadeType, {{1, 1}, {4, 4}, {2, 2}}, {}, 7, 7},
      {"crossfade at 0", kCrossfadeType, {{1, 1}, {4, 4}, {0, 0}}, {}, 1, 1},
      {"lane select left", kLaneSelectType, {{0.25f, -0.5f}}, {0}, 0.25f, 0.25f},
      {"lane select right", kLaneSelectType, {{0.25f, -0.5f}}, {1}, -0.5f, -0.5f},
      {"compare > equal", kCompareType, {{0.5f, 0.5f}, {0.5f, 0.5f}}, {0}, 0, 0},
      {"compare >=", kCompareType, {{0.5f, 0.4f}, {0.5f, 0.5f}}, {1}, 1, 0},
      {"compare ==", kCompareType, {{0.5f, 0.5f}, {0.5f, 0.5f}}, {2}, 1, 1},
      {"compare !=", kCompareType, {{0.5f, 0.4f}, {0.5f, 0.5f}}, {3}, 0, 1},
      {"compare mode 7", kCompareType, {{1, 1}, {0, 0}}, {7}, 0, 0},
      {"conditional one lane", kConditionalType, {{3, 4}, {0, 0.5f}}, {}, 3, 4},
      {"conditional below half", kConditionalType, {{3, 4}, {0.49f, 0.49f}}, {}, 0, 0},
      {"pan centre", kPanType, {{1, 1}, {0.5f, 0.5f}}, {}, static_cast<float>(std::sqrt(0.5)), static_cast<float>(std::sqrt(0.5))},
      {"pan beyond right", kPanType, {{1, 1}, {1.7f, 1.7f}}, {}, 0, 1},
      {"pan beyond left", kPanType, {{1, 1}, {-0.3f, -0.3f}}, {}, 1, 0},
      {"pan split lanes", kPanType, {{1, 1}, {0, 1}}, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchBuilder b;
    std::vector<Ref> in;
    // Equal lanes use the one-value Const; different lanes need the stereo form.
    for (auto [l, r] : c.inputs) in.push_back(l == r ? b.Const(l) : b.Const(l, r));
    // The probe's frames interleave the lanes, so frames[0] and frames[1] are the left and right
    // of the first frame.
    auto frames = RenderProbe(b, b.Add(c.type, in, c.params), 16);
    EXPECT_FLOAT_EQ(frames[0], c.left);
    EXPECT_FLOAT_EQ(frames[1], c.right);
  }
}

TEST(Arithmetic, NaNInputs) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  {
    PatchBuilder b;
    auto f = RenderProbe(b, b.Add(kDivideType, {b.Const(1.0f), b.Const(nan)}), 16);
    EXPECT_TRUE(std::isnan(f[0])) << "a NaN divisor is not zero";
  }
  {
    PatchBuilder b;  // != holds for NaN; a NaN condition is false
    // NaN != NaN gives 1 and the NaN condition gives 0, so the sum must be exactly 1.
    auto f = RenderProbe(b, b.Add(kSumType, {b.Add(kCompareType, {b.Const(nan), b.Const(nan)}, {3}),
                                         b.Add(kConditionalType, {b.Const(5.0f), b.Const(nan)})}), 16);
    EXPECT_EQ(f[0], 1.0f);
  }
  {
    PatchBuilder b;  // a NaN pan position acts as 1.0
    auto f = RenderProbe(b, b.Add(kPanType, {b.Const(1.0f), b.Const(nan)}), 16);
    EXPECT_EQ(f[0], 0.0f);
    EXPECT_EQ(f[1], 1.0f);
  }
}

// A Pan built in the middle of a control period stays silent until the next controlTick.
TEST(Arithmetic, PanSilentUntilControlTick) {
  PatchBuilder b;
  Ref pan = b.Voice(kPanType, {b.Const(1.0f), b.Const(0.0f)});
  BuiltPatch patch = b.Build();
  Engine e(test::StableOptions());
  auto seq = test::SilentSequence(16);
  LoadSong(e, test::View(patch, seq));
  Stereo first, atTick;
  InRenderMode([&] {
    // Clock 5 lies inside a control period, so the freshly built Pan has no gains yet and outputs
    // 0. By clock 17 a controlTick has passed, and position 0 sends everything left.
    e.sampleClock = 5;
    e.voiceSerial = 1;
    Node* n = e.InstantiateNode(patch.nodeWords[pan.id], 0);
    n->process(e, *n);
    first = n->out;
    e.sampleClock = 17;
    n->process(e, *n);
    atTick = n->out;
  });
  EXPECT_EQ(first.l, 0.0);
  EXPECT_EQ(atTick.l, 1.0);
  EXPECT_EQ(atTick.r, 0.0);
}

// A false condition leaves the sub-graph behind input 0 unevaluated for that sample.
TEST(Arithmetic, ConditionalDoesNotEvaluateItsSignal) {
  PatchBuilder b;
  Ref signal = b.Add(kAddType, {b.Const(1.0f), b.Const(2.0f)});
  Ref cond = b.Add(kConditionalType, {signal, b.Const(0.49f)});
  b.Root(kSumType, {b.Mix(), cond});
  BuiltPatch patch = b.Build();
  // The output buffer below holds 32 floats, which is 16 stereo frames.
  auto seq = test::SilentSequence(16, 16);
  Engine e(test::StableOptions());
  LoadSong(e, test::View(patch, seq));
  std::vector<float> out(32);
  RenderSong(e, out.data());
  // A stamp of 0 means the node was never evaluated. The conditional's condition, 0.49, is below
  // half, so its signal was skipped on every sample while the conditional itself was stamped
  // through sample 16.
  EXPECT_EQ(e.nodeTable[patch.nodeWords[signal.id]]->stamp, 0u);
  EXPECT_EQ(e.nodeTable[patch.nodeWords[cond.id]]->stamp, 16u);
}

}  // namespace
}  // namespace exemusic
