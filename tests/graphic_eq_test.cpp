#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/render.h"
#include "node_harness.h"
#include "nodes/graphic_eq.h"

namespace exemusic {
namespace {

using test::NodeHarness;


// Runs a unit sine of `hz` through an equalizer with the given gain inputs (input 1 =
// 31.25 Hz ... input 10 = 16000 Hz) and returns the peak output once the bands have settled.
double SineAmplitude(const double (&gains)[10], double hz) {
  const int settle = 30000, measure = 8000;
  std::vector<double> sine(settle + measure);
  for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = std::sin(6.283185307179586 * hz * i / 44100.0);
  NodeHarness h(kGraphicEqType, 11);
  for (int k = 1; k <= 10; ++k) h.SetIn(k, gains[k - 1]);
  double peak = 0.0;
  InRenderMode([&] {
    for (int i = 0; i < settle + measure; ++i) {
      h.SetIn(0, sine[i]);
      const Stereo y = h.Step();
      if (i >= settle) peak = std::max(peak, std::fabs(y.l));
    }
  });
  return peak;
}

TEST(GraphicEq, SineAmplitudes) {
  const double unity[10] = {0.75, 0.75, 0.75, 0.75, 0.75, 0.75, 0.75, 0.75, 0.75, 0.75};
  const double onlyThousand[10] = {-10, -10, -10, -10, -10, 0.75, -10, -10, -10, -10};
  struct Case {
    const double (&gains)[10];
    double hz, amplitude, tolerance;
  } cases[] = {
      {unity, 1000.0, 1.09, 0.01},        // the 1000 Hz band at 0 dB plus its neighbours' skirts
      {unity, 20000.0, 0.47, 0.01},       // above the top band
      {onlyThousand, 1000.0, 0.75, 0.002},  // one band alone: its peak times the input scale
      {onlyThousand, 31.25, 0.017, 0.002},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(SineAmplitude(c.gains, c.hz), c.amplitude, c.tolerance) << c.hz << " Hz";
}

// Input 10 raised by 6/128 doubles the 16000 Hz band: the difference to the unity render
// is that band's own contribution, sample by sample.
TEST(GraphicEq, GainInputScalesItsBandOnly) {
  std::vector<double> signal(3000);
  for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = std::fmod(i * 0.013, 1.0) - 0.5;
  auto render = [&](double top, double others) {
    NodeHarness h(kGraphicEqType, 11);
    for (int k = 1; k <= 9; ++k) h.SetIn(k, others);
    h.SetIn(10, top);
    std::vector<double> out;
    InRenderMode([&] {
      for (double x : signal) {
        h.SetIn(0, x);
        out.push_back(h.Step().l);
      }
    });
    return out;
  };
  const auto unity = render(0.75, 0.75);
  const auto raised = render(0.75 + 6.0 / 128.0, 0.75);
  const auto topOnly = render(0.75, -10.0);
  double largest = 0.0;
  for (std::size_t i = 0; i < signal.size(); ++i) {
    ASSERT_NEAR(raised[i] - unity[i], topOnly[i], 1e-9) << "sample " << i;
    largest = std::max(largest, std::fabs(topOnly[i]));
  }
  EXPECT_GT(largest, 0.05);  // the band carries signal, so the check above means something
}

TEST(GraphicEq, Golden) {
  PatchBuilder b;
  const Ref saw = test::Saw(b, b.Const(0.011f, 0.0023f));
  std::vector<Ref> inputs{saw};
  const float gains[10] = {0.9f, 0.8f, 0.75f, 0.6f, 0.7f, 0.75f, 0.8f, 0.5f, 0.75f, 0.85f};
  for (float g : gains) inputs.push_back(b.Const(g));
  const Ref eq = b.Add(kGraphicEqType, inputs);
  test::ExpectGolden("graphic_eq", test::RenderProbe(b, eq, 2048));
}

}  // namespace
}  // namespace exemusic
