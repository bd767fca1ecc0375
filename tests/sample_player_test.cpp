// The interpolating source read, SamplePlayer and DlsWave.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/engine.h"
#include "engine/render.h"
#include "nodes/arithmetic.h"
#include "samples/sample_player.h"
#include "samples/sample_source.h"
#include "synth/node_list.h"
#include "synth/validate.h"
#include "test_util.h"

namespace exemusic {
namespace {

TEST(ReadSource, InterpolatesAndWrapsOnceEachWay) {
  // Frame i holds i on the left and -i on the right, so a read shows its position.
  std::vector<Stereo> d(100);
  for (int i = 0; i < 100; ++i) d[i] = Stereo{double(i), -double(i)};
  struct Case {
    double position, left;
  } cases[] = {
      {0.0, 0.0}, {41.25, 41.25}, {98.5, 98.5},
      {99.5, 49.5},    // between frame 99 and frame 0
      {-0.5, 49.5},    // L - 0.5
      {-100.0, 0.0}, {-30.75, 69.25}, {100.0, 0.0}, {199.5, 49.5},
  };
  for (const Case& c : cases) {
    const Stereo v = ReadSource(100.0, d.data(), Stereo::Both(c.position));
    EXPECT_EQ(v.l, c.left) << c.position;
    EXPECT_EQ(v.r, -c.left) << c.position;
  }
  EXPECT_EQ(ReadSource(0.0, nullptr, Stereo{3.0, -2.0}).l, 0.0);
}

TEST(ReadSource, OutsideOneWrapOrNaNReadsSilence) {
  // L = 100; each lane on its own: the other lane reads a position inside.
  std::vector<Stereo> d(100, Stereo{0.5, -0.5});
  const double inf = std::numeric_limits<double>::infinity();
  for (double far : {-201.0, -100.5, 200.0, 200.5, 300.0, std::nan(""), inf, -inf, 1e300}) {
    const Stereo left = ReadSource(100.0, d.data(), Stereo{far, 10.0});
    EXPECT_EQ(left.l, 0.0) << far;
    EXPECT_EQ(left.r, -0.5) << far;
    const Stereo right = ReadSource(100.0, d.data(), Stereo{10.0, far});
    EXPECT_EQ(right.l, 0.5) << far;
    EXPECT_EQ(right.r, 0.0) << far;
  }
}

// A source of L frames whose frame i holds i / 1024 in both lanes: an output times 1024
// is the position read.
Stereo* Ramp(Engine& e, int frames) {
  auto* b = static_cast<Stereo*>(e.BlockAlloc((frames + 1) * sizeof(Stereo)));
  b[0] = Stereo::Both(frames);
  for (int i = 0; i < frames; ++i) b[1 + i] = Stereo::Both(i / 1024.0);
  return b;
}

struct Player {
  float start = 0.0f;
  float transpose = 0.0f;
  float backLeft = 0.0f, backRight = 0.0f;  // direction per lane
  float loopA = 0.0f, loopB = 0.0f;
  float crossfade = 0.0f;
  std::uint16_t params = 0x0000;            // slot 0, no loop
};

// Plays slot 0 holding a ramp of `frames` frames; returns the left lane times 1024.
std::vector<double> Play(const Player& p, int frames, std::uint32_t samples, int lane = 0) {
  PatchBuilder b;
  const Ref player = b.Add(kSamplePlayerType,
                           {b.Const(0.0f), b.Const(p.start), b.Const(p.transpose), b.Const(p.backLeft, p.backRight),
                            b.Const(p.loopA), b.Const(p.loopB), b.Const(p.crossfade)},
                           {p.params});
  const test::ProbeRun run =
      test::RunProbe(b, player, samples, [&](Engine& e) { e.samples.slots[0] = Ramp(e, frames); });
  std::vector<double> out;
  for (float v : test::Lane(run.frames, lane)) out.push_back(v * 1024.0);
  return out;
}

TEST(SamplePlayer, PlaysForwardAndBackwardFromTheStartPoint) {
  struct Case {
    const char* name;
    float start;
    bool backward;
    double first;     // position read at the first sample
    int sounding;     // samples before the output falls to 0 for good
  } cases[] = {
      {"forward from 0", 0.0f, false, 0.0, 1000},
      {"forward from the middle", 0.5f, false, 500.0, 500},
      {"forward from 1.0: frame 999", 1.0f, false, 999.0, 1},
      {"backward from 1.0", 1.0f, true, 999.0, 999},
      {"backward from 0: silent at once", 0.0f, true, 0.0, 0},
  };
  for (const Case& c : cases) {
    Player p;
    p.start = c.start;
    p.backLeft = p.backRight = c.backward ? 1.0f : 0.0f;
    const std::vector<double> out = Play(p, 1000, 1200);
    if (c.sounding > 0) {
      EXPECT_NEAR(out[0], c.first, 1e-3) << c.name;
    }
    for (int t = 1; t < c.sounding; ++t) ASSERT_NEAR(out[t], c.first + (c.backward ? -t : t), 1e-3) << c.name << " " << t;
    for (std::size_t t = c.sounding; t < out.size(); ++t) ASSERT_EQ(out[t], 0.0) << c.name << " " << t;
  }
}

TEST(SamplePlayer, TranspositionSetsTheRate) {
  Player p;
  p.transpose = 12.0f / 128;  // an octave up
  const std::vector<double> out = Play(p, 1000, 600);
  // Within the exponential's own error of an exact octave.
  EXPECT_NEAR(out[100], 200.0, 0.01);
  EXPECT_NEAR(out[499], 998.0, 0.01);
  EXPECT_EQ(out[500], 0.0);
}

TEST(SamplePlayer, LoopCrossFadesIntoThePartnerAndCarriesOn) {
  // Loop 128..256 of 1024 frames with a 16-frame cross-fade (a quarter of half the loop).
  Player p;
  p.loopA = 0.125f;
  p.loopB = 0.25f;
  p.crossfade = 0.25f;
  p.params = 0x0008;
  const std::vector<double> out = Play(p, 1024, 400);
  EXPECT_NEAR(out[200], 200.0, 1e-3);                 // inside, far from the edge: the frame itself
  EXPECT_NEAR(out[240], 240.0, 1e-3);
  EXPECT_NEAR(out[248], (248.0 + 136.0) / 2, 1e-3);   // half frame 248, half its partner 144 - 8
  EXPECT_NEAR(out[256], 144.0, 1e-3);                 // at the edge: all partner
  EXPECT_NEAR(out[257], 145.0, 1e-3);                 // the partner carries on without a jump
  EXPECT_NEAR(out[248 + 112], (248.0 + 136.0) / 2, 1e-3);  // the loop repeats every 112 samples
  // Loop points in either order make the same loop.
  Player swapped = p;
  std::swap(swapped.loopA, swapped.loopB);
  EXPECT_EQ(Play(swapped, 1024, 400), out);
}

TEST(SamplePlayer, LoopEdgeCases) {
  // Without cross-fade the loop jumps from its end to one frame after its start.
  Player hard;
  hard.loopA = 0.125f;
  hard.loopB = 0.25f;
  hard.params = 0x0008;
  std::vector<double> out = Play(hard, 1024, 300);
  EXPECT_NEAR(out[255], 255.0, 1e-3);
  EXPECT_NEAR(out[256], 129.0, 1e-3);
  EXPECT_NEAR(out[257], 130.0, 1e-3);

  // Backward from 512 into the loop: the edge is the loop start, the partner lies 16
  // frames inside from the loop end.
  Player back = hard;
  back.start = 0.5f;
  back.backLeft = back.backRight = 1.0f;
  back.crossfade = 0.25f;
  out = Play(back, 1024, 600);
  EXPECT_NEAR(out[300], 212.0, 1e-3);
  EXPECT_NEAR(out[376], (136.0 + 248.0) / 2, 1e-3);
  EXPECT_NEAR(out[384], 240.0, 1e-3);
  EXPECT_NEAR(out[385], 239.0, 1e-3);

  // Lanes apart from 64: the right lane runs backward out of the sample; once the left
  // has entered the loop, both lanes are held in it, so the right one comes back: it
  // reads its held position -1 (frame 1023) once, then stays clamped at the loop start
  // and steps back to 127 every sample.
  Player split = hard;
  split.start = 0.0625f;
  split.backRight = 1.0f;
  EXPECT_NEAR(Play(split, 1024, 300, 0)[100], 164.0, 1e-3);
  const std::vector<double> right = Play(split, 1024, 300, 1);
  EXPECT_NEAR(right[10], 54.0, 1e-3);
  EXPECT_NEAR(right[63], 1.0, 1e-3);
  EXPECT_EQ(right[64], 0.0);
  EXPECT_NEAR(right[65], 1023.0, 1e-3);
  EXPECT_NEAR(right[66], 127.0, 1e-3);
  EXPECT_NEAR(right[299], 127.0, 1e-3);
}

TEST(SamplePlayer, SilentWithoutASource) {
  struct Case {
    const char* name;
    std::uint16_t params;
  } cases[] = {{"an empty slot", 0x0050}, {"a node that offers no source", 0x0001}};
  for (const Case& c : cases) {
    Player p;
    p.params = c.params;
    for (double v : Play(p, 100, 64)) ASSERT_EQ(v, 0.0) << c.name;
  }
}

TEST(DlsWave, OffersASoundBankWave) {
  PatchBuilder b;
  const Ref wave = b.Add(kDlsWaveType, {}, {3});
  const Ref zero = b.Const(0.0f);
  const Ref player = b.Add(kSamplePlayerType, {wave, zero, zero, zero, zero, zero, zero}, {0x0001});
  static Stereo frames[4] = {{0.25, 0.25}, {0.5, 0.5}, {-0.25, -0.25}, {-0.5, -0.5}};
  const test::ProbeRun run = test::RunProbe(b, player, 8, [](Engine& e) {
    e.samples.waveLength[3] = 4;
    e.samples.waveData[3] = frames;
  });
  const std::vector<float> left = test::Lane(run.frames, 0);
  EXPECT_EQ(left[0], 0.25f);
  EXPECT_NEAR(left[2], -0.25f, 1e-6);
  EXPECT_EQ(left[5], 0.0f);
  EXPECT_EQ(run.NodeOf(wave)->out.l, 0.0);
  EXPECT_EQ(SourceLength(*run.NodeOf(wave)).r, 4.0);
}

TEST(DlsWave, NumbersOutsideTheTablesAreRejectedAndReadEmpty) {
  struct Case {
    int type;
    std::uint16_t params;
    bool valid;
  } cases[] = {{kDlsWaveType, 511, true},       {kDlsWaveType, 512, false},      {kSamplePlayerType, 0x01F8, true},
               {kSamplePlayerType, 0x0200, false}, {kSamplePlayerType, 0x0FF1, true}};
  for (const Case& c : cases) {
    PatchBuilder b;
    const Ref z = b.Const(0.0f);
    std::vector<Ref> inputs(c.type == kDlsWaveType ? 0 : 7, z);
    b.Root(kSumType, {b.Mix(), b.Add(c.type, inputs, {c.params})});
    const BuiltPatch patch = b.Build();
    ValidationError error;
    EXPECT_EQ(ValidateImage(patch.image.data(), patch.image.size(), patch.header, &error), c.valid)
        << c.type << " 0x" << std::hex << c.params << ": " << error.Text();
  }
  // Past the validator, the node still reads nothing outside the tables.
  Engine e(test::StableOptions());
  Node n;
  const std::uint16_t params = 600;
  n.params = &params;
  n.process = NodeTypes().types[kDlsWaveType].process;
  SourceLength(n) = Stereo::Both(9.0);
  e.sampleClock = 1;
  n.process(e, n);
  EXPECT_EQ(SourceLength(n).l, 0.0);
  EXPECT_EQ(SourceData(n), nullptr);
}

TEST(SamplePlayer, GoldenLoopTransposedWithLanesApart) {
  // A decaying two-partial tone, transposed up 5 semitones, looped with a long
  // cross-fade; the left lane plays forward from 0.1, the right backward from 0.9.
  PatchBuilder b;
  const Ref player = b.Add(kSamplePlayerType,
                           {b.Const(0.0f), b.Const(0.1f, 0.9f), b.Const(5.0f / 128), b.Const(0.0f, 1.0f),
                            b.Const(0.7f), b.Const(0.3f), b.Const(0.6f)},
                           {0x0008});
  const test::ProbeRun run = test::RunProbe(b, player, 3000, [](Engine& e) {
    constexpr int kFrames = 2000;
    auto* s = static_cast<Stereo*>(e.BlockAlloc((kFrames + 1) * sizeof(Stereo)));
    s[0] = Stereo::Both(kFrames);
    for (int i = 0; i < kFrames; ++i) {
      const double v = std::exp(-i / 1500.0) * (0.6 * std::sin(i * 0.05) + 0.3 * std::sin(i * 0.173));
      s[1 + i] = Stereo{v, -v};
    }
    e.samples.slots[0] = s;
  });
  test::ExpectGolden("sample_player_loop", run.frames);
}

}  // namespace
}  // namespace exemusic
