#include <gtest/gtest.h>

#include <vector>

#include "engine/render.h"
#include "node_harness.h"
#include "nodes/delays.h"

namespace exemusic {
namespace {

using test::NodeHarness;

const std::uint16_t kSamples = test::FieldBits(kDelayType, "samples"),
                    kPingPong = test::FieldBits(kFeedbackDelayType, "pingPong");

// Impulse response of a Delay: an impulse at sample 0, `count` samples of output.
std::vector<Stereo> DelayImpulse(std::uint16_t param, double time, int count) {
  NodeHarness h(kDelayType, 2, param);
  h.SetIn(1, time);
  std::vector<Stereo> out;
  InRenderMode([&] {
    for (int i = 0; i < count; ++i) {
      h.SetIn(0, i == 0 ? 1.0 : 0.0);
      out.push_back(h.Step());
    }
  });
  return out;
}

// The output lags by D - 1 samples; a fractional D spreads the impulse over two samples
// through the all-pass, whose coefficient is (1 - e) / (1 + e) with e in 0.5..1.5.
TEST(Delays, LagAndAllpass) {
  const double coef3 = (1.0 - 1.3) / (1.0 + 1.3), coef7 = (1.0 - 0.7) / (1.0 + 0.7);
  struct Case {
    std::uint16_t param;
    double time;
    int first;          // first nonzero output sample
    double at, after;   // the output there and on the next sample
  } cases[] = {
      {kSamples, 100.0, 99, 1.0, 0.0},
      {0x0008, 100.0, 99, 1.0, 0.0},            // any of bits 0..3 means samples
      {kSamples, 0.0, 3, 1.0, 0.0},             // at least 4 samples
      {kSamples, -5.0, 3, 1.0, 0.0},
      {kSamples, 1000000.0, 176398, 1.0, 0.0},  // at most the ring less one frame
      {0, 15.0 / 32.0, 26459, 1.0, 0.0},        // one beat at 100 bpm: 26460 samples
      {kSamples, 100.3, 98, coef3, 1.0 - coef3 * coef3},
      {kSamples, 100.7, 99, coef7, 1.0 - coef7 * coef7},
  };
  for (const Case& c : cases) {
    const auto out = DelayImpulse(c.param, c.time, c.first + 3);
    for (int i = 0; i < c.first; ++i) ASSERT_EQ(out[i].l, 0.0) << c.time << " at " << i;
    EXPECT_NEAR(out[c.first].l, c.at, 1e-6) << c.time;
    EXPECT_NEAR(out[c.first + 1].l, c.after, 1e-6) << c.time;
    EXPECT_EQ(out[c.first].l, out[c.first].r) << c.time;
  }
}

// A time change moves the read at once, and the lanes delay independently.
TEST(Delays, TimeChangesAtControlTickPerLane) {
  NodeHarness h(kDelayType, 2, kSamples);
  h.In(1) = {10.0, 20.0};
  std::vector<Stereo> out;
  InRenderMode([&] {
    for (int i = 0; i < 64; ++i) {
      h.SetIn(0, i + 1.0);  // a ramp shows which sample is read
      if (i == 30) h.In(1) = {5.0, 20.0};
      out.push_back(h.Step());
    }
  });
  EXPECT_EQ(out[20].l, 12.0);  // 21 - 9
  EXPECT_EQ(out[20].r, 2.0);   // 21 - 19
  EXPECT_EQ(out[31].l, 23.0);  // still the old time until the controlTick at sample 32
  EXPECT_EQ(out[32].l, 24.0);  // the all-pass still passes the frame read before the change
  EXPECT_EQ(out[33].l, 30.0);  // 34 - 4
  EXPECT_EQ(out[40].r, 22.0);
}

struct Echoes {
  std::vector<Stereo> out;
  double Left(int i) const { return out[i].l; }
  double Right(int i) const { return out[i].r; }
};

// FeedbackDelay with D = 100 and an impulse in the left lane only.
Echoes FeedbackImpulse(std::uint16_t param, double feedback, double damping, double mix, int count,
                       int mixChangeAt = -1, double laterMix = 0.0) {
  NodeHarness h(kFeedbackDelayType, 5, param);
  h.SetIn(1, 100.0);
  h.SetIn(2, feedback);
  h.SetIn(3, damping);
  h.SetIn(4, mix);
  Echoes e;
  InRenderMode([&] {
    for (int i = 0; i < count; ++i) {
      h.In(0) = Stereo{i == 0 ? 1.0 : 0.0, 0.0};
      if (i == mixChangeAt) h.SetIn(4, laterMix);
      e.out.push_back(h.Step());
    }
  });
  return e;
}

TEST(Delays, FeedbackDelayEchoes) {
  // Plain feedback: each pass comes back on the same lane, scaled by the feedback.
  const Echoes plain = FeedbackImpulse(kSamples, 0.5, 0.0, 1.0, 300);
  EXPECT_EQ(plain.Left(99), 1.0);
  EXPECT_EQ(plain.Left(198), 0.5);
  EXPECT_EQ(plain.Left(297), 0.25);
  EXPECT_EQ(plain.Right(198), 0.0);

  // Ping-pong: the fed-back signal swaps lanes, so the first echo is on the right.
  const Echoes pingPong = FeedbackImpulse(kSamples | kPingPong, 0.5, 0.0, 1.0, 300);
  EXPECT_EQ(pingPong.Right(99), 1.0);
  EXPECT_EQ(pingPong.Left(99), 0.0);
  EXPECT_EQ(pingPong.Left(198), 0.5);
  EXPECT_EQ(pingPong.Right(198), 0.0);
  EXPECT_EQ(pingPong.Right(297), 0.25);

  // Feedback is held below 1.0; a negative one is 0.
  EXPECT_EQ(FeedbackImpulse(kSamples, 1.0, 0.0, 1.0, 200).Left(198), 0.997650146484375);
  EXPECT_EQ(FeedbackImpulse(kSamples, -1.0, 0.0, 1.0, 200).Left(198), 0.0);

  // The damping low-pass sits before the ring: 1 - d of the impulse goes in, then decays by d.
  const Echoes damped = FeedbackImpulse(kSamples, 0.0, 0.5, 1.0, 120);
  EXPECT_EQ(damped.Left(99), 0.5);
  EXPECT_EQ(damped.Left(100), 0.25);

  // Mix 0 is the dry input, while the ring keeps filling; mix is clamped to 0..1.
  const Echoes dry = FeedbackImpulse(kSamples, 0.5, 0.0, 0.0, 120);
  EXPECT_EQ(dry.Left(0), 1.0);
  EXPECT_EQ(dry.Left(99), 0.0);
  const Echoes opened = FeedbackImpulse(kSamples, 0.5, 0.0, 0.0, 120, 96, 7.0);
  EXPECT_EQ(opened.Left(95), 0.0);
  EXPECT_EQ(opened.Left(99), 1.0);
}

TEST(Delays, Goldens) {
  for (int type : {kDelayType, kFeedbackDelayType}) {
    PatchBuilder b;
    const Ref signal = test::Burst(b, test::Saw(b, b.Const(0.013f, 0.0071f)), 400.0f);
    if (type == kDelayType) {
      // 1/16 beat at 100 bpm: 1653.75 samples, a fractional delay.
      const Ref delay = b.Add(kDelayType, {signal, b.Const(0.1f, 0.07f)}, {0});
      test::ExpectGolden("delay", test::RenderProbe(b, delay, 4096));
    } else {
      const Ref delay = b.Add(kFeedbackDelayType, {signal, b.Const(1240.3f, 1000.0f), b.Const(0.6f), b.Const(0.3f, 0.1f),
                                               b.Const(0.5f)}, {kSamples | kPingPong});
      test::ExpectGolden("feedback_delay", test::RenderProbe(b, delay, 4096));
    }
  }
}

}  // namespace
}  // namespace exemusic
