#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "engine/render.h"
#include "node_harness.h"
#include "nodes/reverb.h"

namespace exemusic {
namespace {

using test::NodeHarness;


struct Settings {
  double gain = 1.0, room = 0.5, damping = 0.2, mix = 1.0, width = 1.0;
};

NodeHarness MakeReverb(const Settings& s) {
  NodeHarness h(kReverbType, 6);
  h.SetIn(1, s.gain);
  h.SetIn(2, s.room);
  h.SetIn(3, s.damping);
  h.SetIn(4, s.mix);
  h.SetIn(5, s.width);
  return h;
}

// An impulse in the left lane only on the first sample (unless `impulse` is false), then silence.
std::vector<Stereo> Impulse(NodeHarness& h, int count, bool impulse = true) {
  std::vector<Stereo> out;
  InRenderMode([&] {
    for (int i = 0; i < count; ++i) {
      h.In(0) = Stereo{impulse && i == 0 ? 1.0 : 0.0, 0.0};
      out.push_back(h.Step());
    }
  });
  return out;
}

int FirstNonzero(const std::vector<Stereo>& out, int lane) {
  for (std::size_t i = 0; i < out.size(); ++i)
    if ((lane == 0 ? out[i].l : out[i].r) != 0.0) return static_cast<int>(i);
  return -1;
}

// The shortest comb of each lane sets when the tail starts: 1116 frames on the right,
// 1139 on the left. Width 0 gives both lanes the mean.
TEST(Reverb, TailStartAndWidth) {
  NodeHarness wide = MakeReverb({});
  const auto out = Impulse(wide, 2000);
  EXPECT_EQ(FirstNonzero(out, 1), 1116);
  EXPECT_EQ(FirstNonzero(out, 0), 1139);

  NodeHarness narrow = MakeReverb({.width = 0.0});
  const auto mono = Impulse(narrow, 2000);
  EXPECT_EQ(FirstNonzero(mono, 0), 1116);
  for (std::size_t i = 0; i < mono.size(); ++i) ASSERT_EQ(mono[i].l, mono[i].r) << i;
  EXPECT_NEAR(mono[1116].l, out[1116].r * 0.5, 1e-15);
}

// Mix 0 passes the input unchanged while the lines keep running: once the mix opens the
// output is the same as that of a reverb that was wet all along.
TEST(Reverb, MixZeroKeepsTheLinesRunning) {
  auto run = [](double mix) {
    NodeHarness h = MakeReverb({.mix = mix});
    std::vector<Stereo> out;
    InRenderMode([&] {
      for (int i = 0; i < 1300; ++i) {
        h.In(0) = Stereo{i == 0 ? 1.0 : 0.0, 0.25};
        if (i == 1200) h.SetIn(4, 2.0);  // clamped to 1: wet only
        out.push_back(h.Step());
      }
    });
    return out;
  };
  const auto dry = run(0.0), wet = run(1.0);
  for (int i = 0; i < 1200; ++i) ASSERT_EQ(dry[i].r, 0.25) << i;
  EXPECT_EQ(dry[0].l, 1.0);
  for (int i = 1200; i < 1300; ++i) ASSERT_EQ(Bits(dry[i].l), Bits(wet[i].l)) << i;
  EXPECT_NE(wet[1250].l, 0.0);
}

// What the combs write, seen in the shortest comb line (line 7, right lane 1116 frames):
// the gain input is cubed, the room sets the feedback, the damping the low-pass.
TEST(Reverb, CombInputFeedbackAndDamping) {
  struct Case {
    Settings s;
    double firstWrite;   // frame 0 after the impulse: s × (1 - d)
    std::optional<double> secondWrite;  // frame 0 after one pass (damping 0): fb × s
  } cases[] = {
      {{.gain = 0.5, .room = 0.0, .damping = 0.0}, 0.125, 0.703125 * 0.125},
      {{.gain = 1.0, .room = 1.0, .damping = 0.0}, 1.0, 0.984375},
      {{.gain = 1.0, .room = -3.0, .damping = -1.0}, 1.0, 0.703125},  // room and damping below 0 act as 0
      {{.gain = -1.0, .room = 0.5, .damping = 0.0}, 0.0, 0.0},       // a negative gain is no input
      {{.gain = 1.0, .room = 0.0, .damping = 0.25}, 0.75, {}},
      {{.gain = 1.0, .room = 0.0, .damping = 5.0}, 0.0, {}},        // damping 1 writes only the old state
  };
  constexpr int kLine = 7;
  for (const Case& c : cases) {
    NodeHarness h = MakeReverb(c.s);
    const Stereo* line = static_cast<const Stereo*>(h.node->buffer) + kLine * kReverbLineFrames;
    Impulse(h, 1);
    EXPECT_EQ(line[0].r, c.firstWrite) << c.s.gain << " " << c.s.room << " " << c.s.damping;
    EXPECT_EQ(line[0].l, c.firstWrite);
    if (!c.secondWrite) continue;
    Impulse(h, 1116, false);
    EXPECT_EQ(line[0].r, *c.secondWrite) << c.s.gain << " " << c.s.room;
  }
}

TEST(Reverb, Golden) {
  PatchBuilder b;
  const Ref signal = test::Burst(b, test::Saw(b, b.Const(0.017f, 0.0093f)), 300.0f);
  const Ref reverb = b.Add(kReverbType, {signal, b.Const(0.9f), b.Const(0.8f), b.Const(0.3f, 0.5f), b.Const(0.6f),
                                     b.Const(0.7f)});
  test::ExpectGolden("reverb", test::RenderProbe(b, reverb, 4096));
}

}  // namespace
}  // namespace exemusic
