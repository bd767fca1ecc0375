#include "reverb.h"

#include "../engine/engine.h"

namespace exemusic {

namespace {

constexpr double kFeedbackScale = 0.28125;
constexpr double kFeedbackBase = 0.703125;
constexpr double kAllpassGain = 0.6179995536804199;
constexpr double kDcPole = 0.99432373046875;

// Line lengths per lane: the spread of 23 frames alternates between the lanes, starting
// with the right lane of the first comb.
constexpr Stereo kLineLength[kReverbLines] = {
    {1617.0, 1640.0}, {1580.0, 1557.0}, {1491.0, 1514.0}, {1445.0, 1422.0},
    {1356.0, 1379.0}, {1300.0, 1277.0}, {1188.0, 1211.0}, {1139.0, 1116.0},
    {556.0, 579.0},   {464.0, 441.0},   {341.0, 364.0},   {248.0, 225.0},
};

double Wrap(double position, double length) {
  position = position + 1.0;
  return position < length ? position : 0.0;
}

void ProcessReverb(Engine& e, Node& n) {
  if (!BeginSample(e, n)) return;
  EvalInputs(e, n, 6);
  const Stereo in = Peek(n, 0);
  const Stereo gain = Peek(n, 1);
  const Stereo room = Peek(n, 2);
  const Stereo damping = Peek(n, 3);
  const Stereo mix = Peek(n, 4);
  const Stereo width = Peek(n, 5);
  ReverbState& s = StateOf<ReverbState>(n);
  Stereo* lines = static_cast<Stereo*>(n.buffer);

  const Stereo s0 = Stereo::Both(in.l + in.r) * Max(gain * gain * gain, 0.0);
  const Stereo fb = Max(room, 0.0) * kFeedbackScale + kFeedbackBase;
  const Stereo d = Clamp(damping, 0.0, 1.0);

  Stereo acc{0.0, 0.0};
  for (int r = 0; r < kReverbLines; ++r) {
    Stereo* line = lines + r * kReverbLineFrames;
    Stereo& pos = s.linePosition[r];
    double& left = line[ConvertToInt(pos.l)].l;
    double& right = line[ConvertToInt(pos.r)].r;
    const Stereo x{left, right};
    if (r < kReverbCombs) {
      acc = acc + x;
      const Stereo t = x * fb + s0;
      // The damping low-pass filters what goes back into the line.
      Stereo& c = s.combFilter[r];
      c = (c - t) * d + t;
      left = c.l;
      right = c.r;
    } else {
      const Stereo v = x * kAllpassGain + acc;
      left = v.l;
      right = v.r;
      acc = x - v * kAllpassGain;
    }
    pos = {Wrap(pos.l, kLineLength[r].l), Wrap(pos.r, kLineLength[r].r)};
  }

  s.active = (acc - s.dcLastIn) + s.active * kDcPole;
  s.dcLastIn = acc;

  const Stereo w = Clamp(width, 0.0, 1.0);
  const Stereo m = Clamp(mix, 0.0, 1.0);
  const Stereo crossed{s.active.r, s.active.l};
  // Width 1 keeps the lanes apart; width 0 gives both the mean of the two wet lanes.
  const Stereo wet = s.active * (w + 1.0) * 0.5 + crossed * (Stereo::Both(1.0) - w) * 0.5;
  n.out = (wet - in) * m + in;
}

}  // namespace

void RegisterReverb(NodeTypeTable& t) {
  Define(t, {36, "Reverb", 0, 6, ProcessReverb, kReverbLines * kReverbLineFrames * sizeof(Stereo)});
}

}  // namespace exemusic
