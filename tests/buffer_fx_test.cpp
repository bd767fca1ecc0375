#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "engine/render.h"
#include "node_harness.h"
#include "nodes/buffer_fx.h"

namespace exemusic {
namespace {

using test::NodeHarness;


struct Inputs {
  Stereo noteValue{0.0, 0.0};
  Stereo amount{0.0, 0.0};  // left: amount; right: seed of the grains
  Stereo pair{0.0, 0.0};
  double transpose = 0.0;
};

NodeHarness MakeFx(std::uint16_t mode, const Inputs& in, double tempo = 100.0) {
  NodeHarness h(kBufferFxType, 6, mode, tempo);
  h.In(2) = in.noteValue;
  h.In(3) = in.amount;
  h.In(4) = in.pair;
  h.SetIn(5, in.transpose);
  return h;
}

// Runs `count` samples; the signal is the sample number plus one, the gate comes from `open`.
// `watch` sees the node after every sample.
std::vector<double> Drive(NodeHarness& h, int count, const std::function<bool(int)>& open,
                        const std::function<void(int, BufferFxState&)>& watch = nullptr) {
  std::vector<double> out;
  InRenderMode([&] {
    for (int i = 0; i < count; ++i) {
      h.SetIn(0, i + 1.0);
      h.SetIn(1, open(i) ? 1.0 : 0.0);
      out.push_back(h.Step().l);
      if (watch) watch(i, h.State<BufferFxState>());
    }
  });
  return out;
}

const auto kAlways = [](int) { return true; };

// With span 1 the tape loses 1/4096 of its speed per sample: it stands after 4096 samples,
// then speeds up by the acceleration until it has caught up and the live signal returns.
TEST(BufferFx, TapeStop) {
  NodeHarness h = MakeFx(0, {.amount = {1.0, 0.0}, .pair = {1.0, 0.0}});
  double blendBefore = -1.0, blendAt = -1.0, speedAt = -1.0;
  const auto out = Drive(h, 20000, kAlways, [&](int i, BufferFxState& s) {
    if (i == 4094) blendBefore = s.blend.l;
    if (i == 4095) {
      blendAt = s.blend.l;
      speedAt = s.speed.l;
    }
  });
  EXPECT_EQ(blendBefore, 0.0);
  EXPECT_EQ(blendAt, 1.0);
  EXPECT_EQ(speedAt, 1.0 / 4096.0);  // the acceleration starts in the same sample
  int caughtUp = -1;
  for (int i = 1; i < 20000; ++i)
    if (out[i] == i + 1.0 && caughtUp < 0) caughtUp = i;
  // Behind by 2048 frames at the standstill, then 2048 + m - m²/8192 after m samples.
  EXPECT_NEAR(caughtUp, 4096 + 9888, 4);
  for (int i = caughtUp; i < 20000; ++i) ASSERT_EQ(out[i], i + 1.0) << i;
  EXPECT_LT(out[3000], 3001.0 - 500.0);

  // Without acceleration the tape stays standing on one frame.
  NodeHarness stands = MakeFx(0, {.amount = {1.0, 0.0}});
  const auto held = Drive(stands, 6000, kAlways);
  EXPECT_GT(held[4096], 2000.0);
  for (int i = 4096; i < 6000; ++i) ASSERT_EQ(held[i], held[4096]) << i;
}

// At 103.359375 bpm a 1/32 beat is 800 samples, so the segment unit is 200 frames. The
// pair input sets the factors 2^(x/2) of segment length (left) and speed (right).
TEST(BufferFx, SegmentRepeatIntervals) {
  struct Case {
    Stereo pair;
    std::vector<int> intervals;  // samples between jumps, the first from the edge
  } cases[] = {
      {{0.0, 0.0}, {200, 200, 200, 200}},
      {{-2.0, 0.0}, {200, 100, 50, 32, 32}},  // halving down to the 32-frame minimum
      {{0.0, 2.0}, {200, 100, 50, 25}},       // doubling speed
  };
  for (const Case& c : cases) {
    NodeHarness h = MakeFx(1, {.amount = {1.0, 0.0}, .pair = c.pair}, 103.359375);
    std::vector<int> jumps;
    double last = 0.0;
    Drive(h, 1200, kAlways, [&](int i, BufferFxState& s) {
      if (s.readPosition.l < last) jumps.push_back(i);
      last = s.readPosition.l;
    });
    ASSERT_GE(jumps.size(), c.intervals.size()) << c.pair.l << " " << c.pair.r;
    for (std::size_t k = 0; k < c.intervals.size(); ++k) {
      const int from = k == 0 ? 0 : jumps[k - 1];
      EXPECT_NEAR(jumps[k] - from, c.intervals[k], 1) << c.pair.l << " " << c.pair.r << " repeat " << k;
    }
  }
  // Span 0.5: the part of each segment beyond its first half fades out within 32 frames.
  NodeHarness half = MakeFx(1, {.amount = {0.5, 0.0}}, 103.359375);
  const auto out = Drive(half, 400, kAlways);
  EXPECT_NEAR(out[50], 51.0, 0.01);
  for (int i = 133; i < 200; ++i) ASSERT_EQ(out[i], 0.0) << i;
}

// The grains come from the node's own generator, seeded from input 3's right lane (or a
// copy of the shared one for 0.0); the shared sequence is left exactly where it was.
TEST(BufferFx, GrainsUseTheirOwnRandomSequence) {
  const Inputs seeded{.noteValue = {0.0, 0.2}, .amount = {0.6, 0.125}, .pair = {0.5, 0.7}};
  auto advanced = [](RandomState r, int draws) {
    for (int i = 0; i < draws; ++i) StereoRandom(r);
    return r;
  };
  {
    NodeHarness h = MakeFx(2, seeded);
    Drive(h, 1, kAlways);
    const RandomState expect = advanced(RandomState{4096, 5119}, 2);
    EXPECT_EQ(h.State<BufferFxState>().grainRandom.left, expect.left);
    EXPECT_EQ(h.State<BufferFxState>().grainRandom.right, expect.right);
  }
  {
    NodeHarness h = MakeFx(2, {.amount = {0.6, 0.0}});
    h.engine->random = RandomState{123, 456};
    Drive(h, 1, kAlways);
    const RandomState expect = advanced(RandomState{123, 456}, 2);
    EXPECT_EQ(h.State<BufferFxState>().grainRandom.left, expect.left);
    EXPECT_EQ(h.State<BufferFxState>().grainRandom.right, expect.right);
    EXPECT_EQ(h.engine->random.left, 123u);
    EXPECT_EQ(h.engine->random.right, 456u);
  }
  // Two runs give the same grains; many grains later the shared state is untouched.
  auto render = [&](const Inputs& in, int* grains, double* maxBlend) {
    NodeHarness h = MakeFx(2, in);
    *grains = 0;
    *maxBlend = 0.0;
    double lastCounter = 0.0;
    const auto out = Drive(h, 30000, [](int i) { return i >= 5000; }, [&](int, BufferFxState& s) {
      if (s.counter.l > lastCounter) ++*grains;
      lastCounter = s.counter.l;
      *maxBlend = std::max(*maxBlend, s.blend.l);
    });
    EXPECT_EQ(h.engine->random.left, 31337u);
    EXPECT_EQ(h.engine->random.right, 1u);
    return out;
  };
  int grains = 0, grainsAgain = 0;
  double blend = 0.0;
  const auto first = render(seeded, &grains, &blend);
  const auto second = render(seeded, &grainsAgain, &blend);
  EXPECT_GT(grains, 3);
  EXPECT_EQ(grains, grainsAgain);
  for (std::size_t i = 0; i < first.size(); ++i) ASSERT_EQ(Bits(first[i]), Bits(second[i])) << i;
  EXPECT_GT(blend, 0.0);
  // No live share without input 4's right lane.
  Inputs unmixed = seeded;
  unmixed.pair.r = 0.0;
  render(unmixed, &grains, &blend);
  EXPECT_EQ(blend, 0.0);
}

// What the grains play, read from the output alone: the input is the sample number plus
// one, so an output value names the frame it was read from. Both ends of the length range
// are equal (one grain length G), no live input is mixed in and the rate is 1. Outside the
// 32-sample fades after each jump, a grain plays consecutive frames of the past, no more
// than span x L (0.01 x 8 s) back; a repeat lasts P = floor(G) + 1 samples and jumps back
// by G, so each repeat plays the frames of the one before shifted by P - G; and the grain
// ends after as many repeats as its counter said at its start.
TEST(BufferFx, GrainsReplaySlicesOfTheRecentPast) {
  constexpr int kSamples = 40000, kEdge = 4000;  // the span reaches 3528 frames back: all recorded
  NodeHarness h = MakeFx(2, {.noteValue = {0.03, 0.03}, .amount = {0.02, 0.125}, .pair = {0.5, 0.0}});
  struct Sample {
    bool newGrain, jump;  // a grain chosen, or a repeat ended, in this sample
    double fade, counter;
  };
  std::vector<Sample> at;
  double grainLength = 0.0, lastCounter = 0.0;
  const auto out = Drive(h, kSamples, [](int i) { return i >= kEdge; }, [&](int, BufferFxState& s) {
    const bool jump = s.fadeCount.l == 32.0;  // a repeat ended; at the end of the last one a new grain starts
    at.push_back({jump && s.counter.l != lastCounter - 1.0, jump, s.fadeCount.l, s.counter.l});
    lastCounter = s.counter.l;
    grainLength = s.speed.l;
  });
  const int period = static_cast<int>(grainLength) + 1;
  ASSERT_GT(period, 100);
  int grains = 0, repeatsLeft = 0, grainStart = 0;
  for (int i = kEdge; i < kSamples; ++i) {
    if (at[i].newGrain) {
      if (grains > 0) {
        EXPECT_EQ(repeatsLeft, 1) << "the grain before sample " << i << " played a wrong number of repeats";
      }
      repeatsLeft = static_cast<int>(at[i].counter);
      EXPECT_GE(repeatsLeft, 1);
      EXPECT_LE(repeatsLeft, 32 * 0.5 + 1);
      grainStart = i;
      ++grains;
    } else if (at[i].jump) {
      --repeatsLeft;
    }
    if (at[i].fade != 0.0 || at[i - 1].fade != 0.0 || at[i].jump || i - grainStart < 33) continue;
    SCOPED_TRACE(testing::Message() << "sample " << i);
    ASSERT_NEAR(out[i] - out[i - 1], 1.0, 1e-6);
    ASSERT_LE(out[i], i + 1.0) << "from the past";
    ASSERT_GE(out[i], grainStart - 0.01 * 352800) << "no further back than the span";
    if (i - period - 33 >= grainStart) {
      ASSERT_NEAR(out[i] - out[i - period], period - grainLength, 1e-6) << "each repeat plays the frames again";
    }
  }
  EXPECT_GT(grains, 5);
}

// Reverse: from the write position at the edge backwards through what was recorded.
TEST(BufferFx, ReversePlaysBackwards) {
  NodeHarness h = MakeFx(3, {});
  constexpr int kEdge = 1000;
  const auto out = Drive(h, 2100, [](int i) { return i >= kEdge; });
  EXPECT_EQ(out[kEdge - 1], kEdge);  // dry before the gate
  EXPECT_EQ(out[kEdge], 0.0);        // the oldest frame of the ring: not recorded yet
  for (int m = 1; m <= kEdge + 1; ++m) ASSERT_NEAR(out[kEdge + m], kEdge + 2.0 - m, 1e-6) << m;
  EXPECT_NEAR(out[2 * kEdge + 3], 0.0, 1e-6);  // past frame 0 into the unrecorded end of the ring
}

// Modes 0 and 1 record once through the buffer from the edge, starting at the first
// controlTick; playback positions stop at the end of the buffer.
TEST(BufferFx, RecordingLimits) {
  for (std::uint16_t mode : {0, 1}) {
    NodeHarness h = MakeFx(mode, {.noteValue = {1.0, 1.0}});
    const Stereo* frames = static_cast<const Stereo*>(h.node->buffer);
    Drive(h, 360000, kAlways);
    const BufferFxState& s = h.State<BufferFxState>();
    EXPECT_EQ(s.writePosition.l, 352800.0) << mode;
    EXPECT_EQ(frames[352799].l, 352800.0) << mode;  // the value of sample 352799
    EXPECT_EQ(frames[0].r, 1.0) << mode;
    EXPECT_LE(s.readPosition.l, 352800.0) << mode;
    if (mode == 0) {
      EXPECT_EQ(s.readPosition.l, 352800.0);
    }
  }
  NodeHarness late = MakeFx(0, {});
  late.engine->sampleClock = 2;  // first evaluated between controlTicks: no source yet
  double before = -1.0, after = -1.0;
  Drive(late, 17, kAlways, [&](int i, BufferFxState& s) {
    if (i == 14) before = s.writePosition.l;
    if (i == 15) after = s.writePosition.l;
  });
  EXPECT_EQ(before, 0.0);
  EXPECT_EQ(after, 1.0);
}

// Closing the gate fades from the last effect value to the dry input in 32 samples; modes
// without an effect pass the input through.
TEST(BufferFx, GateCloseAndUnknownModes) {
  NodeHarness h = MakeFx(3, {});
  std::vector<double> out;
  InRenderMode([&] {
    for (int i = 0; i < 600; ++i) {
      h.SetIn(0, i < 500 ? i + 1.0 : 0.25);
      h.SetIn(1, i >= 300 && i < 500 ? 1.0 : 0.0);
      out.push_back(h.Step().l);
    }
  });
  const double last = out[499];  // fully wet: the reversed recording, near frame 101
  ASSERT_NEAR(last, 103.0, 1.0);
  for (int m = 0; m < 32; ++m) EXPECT_NEAR(out[500 + m], 0.25 + (last - 0.25) * (31 - m) / 32.0, 1e-9) << m;
  EXPECT_EQ(out[531], 0.25);

  for (std::uint16_t mode : {4, 0xFFFF}) {
    NodeHarness dry = MakeFx(mode, {.amount = {1.0, 0.0}});
    const auto passed = Drive(dry, 100, [](int i) { return i % 40 < 20; });
    for (int i = 0; i < 100; ++i) ASSERT_EQ(passed[i], i + 1.0) << mode;
  }
}

TEST(BufferFx, Goldens) {
  struct Case {
    const char* name;
    std::uint16_t mode;
    Inputs in;
  } cases[] = {
      {"buffer_fx_tape_stop", 0, {.amount = {0.7f, 0.0}, .pair = {0.8f, 0.0}}},
      {"buffer_fx_repeat", 1,
       {.noteValue = {0.1f, 0.0}, .amount = {0.75f, 0.0}, .pair = {-0.5f, 0.4f}, .transpose = 2.0 / 128}},
      {"buffer_fx_grains", 2,
       {.noteValue = {0.0, 0.2f}, .amount = {0.6f, 0.25f}, .pair = {0.5f, 0.3f}, .transpose = -3.0 / 128}},
      {"buffer_fx_reverse", 3, {}},
  };
  for (const Case& c : cases) {
    PatchBuilder b;
    const Ref counter = test::Counter(b);
    const Ref gate = b.Add(kSubtractType, {test::From(b, counter, 513.0f), test::From(b, counter, 3001.0f)});
    const Ref saw = test::Saw(b, b.Const(0.0029f, 0.0041f));
    auto stereo = [&](Stereo v) { return b.Const(static_cast<float>(v.l), static_cast<float>(v.r)); };
    const Ref fx = b.Add(kBufferFxType, {saw, gate, stereo(c.in.noteValue), stereo(c.in.amount), stereo(c.in.pair),
                                     b.Const(static_cast<float>(c.in.transpose))}, {c.mode});
    test::ExpectGolden(c.name, test::RenderProbe(b, fx, 4096));
  }
}

}  // namespace
}  // namespace exemusic
