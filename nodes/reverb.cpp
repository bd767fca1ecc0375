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

template <Reach reach>
void ProcessReverb(Engine& e, Node& n) {
  if (!BeginSample<reach>(e, n)) return;
  EvalInputs<reach>(e, n, 6);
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

  // Both lanes of each line at once: the lanes read and write different frames (their
  // positions differ), so each lane is loaded and stored on its own, and the arithmetic
  // runs packed, in the order of the scalar form.
  using namespace packed;
  const Lanes feedback = Load(fb), damp = Load(d), send = Load(s0), allpassGain = Both(kAllpassGain);
  Lanes acc = _mm_setzero_pd();
  for (int r = 0; r < kReverbLines; ++r) {
    Stereo* line = lines + r * kReverbLineFrames;
    const Lanes pos = Load(s.linePosition[r]);
    // Converted with the current rounding mode, as ConvertToInt converts.
    const __m128i index = _mm_cvtpd_epi32(pos);
    double* left = &line[_mm_cvtsi128_si32(index)].l;
    double* right = &line[_mm_cvtsi128_si32(_mm_shuffle_epi32(index, 1))].r;
    const Lanes x = _mm_loadh_pd(_mm_load_sd(left), right);
    Lanes written;
    if (r < kReverbCombs) {
      acc = _mm_add_pd(acc, x);
      const Lanes t = _mm_add_pd(_mm_mul_pd(x, feedback), send);
      // The damping low-pass filters what goes back into the line.
      const Lanes c = _mm_add_pd(_mm_mul_pd(_mm_sub_pd(Load(s.combFilter[r]), t), damp), t);
      Store(s.combFilter[r], c);
      written = c;
    } else {
      const Lanes v = _mm_add_pd(_mm_mul_pd(x, allpassGain), acc);
      written = v;
      acc = _mm_sub_pd(x, _mm_mul_pd(v, allpassGain));
    }
    _mm_storel_pd(left, written);
    _mm_storeh_pd(right, written);
    // Each lane's position steps by one and wraps to 0 at its line's length.
    const Lanes next = _mm_add_pd(pos, Both(1.0));
    Store(s.linePosition[r], _mm_and_pd(_mm_cmplt_pd(next, Load(kLineLength[r])), next));
  }
  const Stereo wetIn = ToStereo(acc);

  s.active = (wetIn - s.dcLastIn) + s.active * kDcPole;
  s.dcLastIn = wetIn;

  const Stereo w = Clamp(width, 0.0, 1.0);
  const Stereo m = Clamp(mix, 0.0, 1.0);
  const Stereo crossed{s.active.r, s.active.l};
  // Width 1 keeps the lanes apart; width 0 gives both the mean of the two wet lanes.
  const Stereo wet = s.active * (w + 1.0) * 0.5 + crossed * (Stereo::Both(1.0) - w) * 0.5;
  n.out = (wet - in) * m + in;
}

}  // namespace

namespace {

constexpr TypeNumber kReverbNumbers[] = {{kReverbType, EXEMUSIC_STEPPED(ProcessReverb, 6)}};
constexpr const char* kReverbRoles[] = {"signal", "gain", "room", "damping", "mix", "width"};
constexpr NodeDescriptor kReverbTypes[] = {
    {.name = "Reverb", .numbers = kReverbNumbers, .minInputs = 6, .roles = kReverbRoles, .bufferBytes = kReverbLines * kReverbLineFrames * sizeof(Stereo)},
};

}  // namespace

std::span<const NodeDescriptor> ReverbTypes() { return kReverbTypes; }

}  // namespace exemusic
