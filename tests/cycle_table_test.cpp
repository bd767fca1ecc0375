// CycleTable: cutting cycles out of a source, resampling them and scanning between them.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/engine.h"
#include "samples/cycle_table.h"
#include "test_util.h"

namespace exemusic {
namespace {

TEST(FindRise, FirstStrictRiseInEitherLane) {
  const std::vector<Stereo> d = {{1, 1}, {-1, 1}, {0, 1}, {1, 1}, {1, -1}, {1, 1}, {-2, 1}, {3, 1}};
  struct Case {
    std::int64_t length, start, found;
  } cases[] = {
      {8, 0, 4},   // -1 then 0 is no rise; the right lane rises at 4
      {8, 5, 6}, {8, 7, -1},
      {7, 5, -1},  // frame i + 1 must lie inside the source
      {0, 0, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(FindRise(d.data(), c.length, c.start), c.found) << c.length << "/" << c.start;
}

struct Table {
  float select = 0.0f;
  float transpose = 0.0f;
  float size = 4.0f, spacing = 100.0f;  // table frames per cycle; source frames per cycle
  float count = 8.0f, gap = 0.0f;
  std::uint16_t params = 0x2000;        // slot 0, fixed length
};

// Builds a CycleTable over slot 0 holding `source`; returns the run (node at `node`).
test::ProbeRun RunTable(const Table& t, const std::vector<double>& source, std::uint32_t samples, Ref* node) {
  PatchBuilder b;
  *node = b.Add(kCycleTableType,
                {b.Const(0.0f), b.Const(t.select), b.Const(t.transpose), b.Const(t.size / 1024, t.spacing / 1024),
                 b.Const(t.count / 1024, t.gap / 1024)},
                {t.params});
  return test::RunProbe(b, *node, samples, [&](Engine& e) {
    auto* s = static_cast<Stereo*>(e.BlockAlloc((source.size() + 1) * sizeof(Stereo)));
    s[0] = Stereo::Both(static_cast<double>(source.size()));
    for (std::size_t i = 0; i < source.size(); ++i) s[1 + i] = Stereo::Both(source[i]);
    e.samples.slots[0] = s;
  });
}

std::vector<double> TableOf(const test::ProbeRun& run, Ref node) {
  Node& n = *run.NodeOf(node);
  std::vector<double> out;
  for (int i = 0; i < static_cast<int>(SourceLength(n).l); ++i) out.push_back(SourceData(n)[i].l);
  return out;
}

std::vector<double> RampSource(int frames) {
  std::vector<double> s(frames);
  for (int i = 0; i < frames; ++i) s[i] = i;
  return s;
}

TEST(CycleTable, FixedLengthCyclesWithGaps) {
  Table t;
  t.spacing = 100.0f;
  t.gap = 50.0f;
  Ref node;
  const test::ProbeRun run = RunTable(t, RampSource(1000), 16, &node);
  // Frames 0..100, 150..250, ... 750..850; the next would end at 1000, past the source.
  const std::vector<double> want = {0,   25,  50,  75,  150, 175, 200, 225, 300, 325, 350, 375,
                                    450, 475, 500, 525, 600, 625, 650, 675, 750, 775, 800, 825};
  EXPECT_EQ(TableOf(run, node), want);
  const CycleTableState& s = StateOf<CycleTableState>(*run.NodeOf(node));
  EXPECT_EQ(s.active.l, 1.0);
  EXPECT_EQ(s.cycleCount.r, 6.0);
  EXPECT_EQ(s.cycleSize.r, 4.0);
  EXPECT_EQ(run.NodeOf(node)->buffer, s.sourceData);
}

TEST(CycleTable, ResamplesBetweenRisingZeroCrossings) {
  // A wave whose period grows from 40 to 80 frames has five rising crossings within 300
  // frames; asked for 8 cycles at least 10 frames long, it yields 4, each 64 frames.
  std::vector<double> s(300);
  double phase = 0.3;
  for (int i = 0; i < 300; ++i) {
    s[i] = std::sin(phase);
    phase += 6.283185307179586 / (40.0 + 40.0 * i / 300);
  }
  Table t;
  t.params = 0x0000;
  t.size = 64.0f;
  t.spacing = 10.0f;
  Ref node;
  const test::ProbeRun run = RunTable(t, s, 16, &node);
  const CycleTableState& st = StateOf<CycleTableState>(*run.NodeOf(node));
  EXPECT_EQ(st.cycleCount.l, 4.0);
  EXPECT_EQ(st.sourceLength.l, 4.0 * 64);
  // Each cycle starts just below zero and rises through it.
  const std::vector<double> table = TableOf(run, node);
  for (int c = 0; c < 4; ++c) {
    EXPECT_LT(table[c * 64], 0.0) << c;
    EXPECT_GT(table[c * 64 + 1], table[c * 64]) << c;
    EXPECT_GT(*std::max_element(table.begin() + c * 64, table.begin() + (c + 1) * 64), 0.9) << c;
  }
}

TEST(CycleTable, SizesAndCountsAtTheirLimits) {
  struct Case {
    const char* name;
    float size, count;
    double cycleSize, cycles;
  } cases[] = {
      {"size 0 gives 2 frames per cycle", 0.0f, 3.0f, 2.0, 3.0},
      {"no cycles asked", 4.0f, 0.0f, 4.0, 0.0},
      {"a negative count", 4.0f, -5.0f, 4.0, 0.0},
      {"more than the source holds", 4.0f, 1e9f, 4.0, 9.0},  // the tenth would end at frame 1000
  };
  for (const Case& c : cases) {
    Table t;
    t.size = c.size;
    t.count = c.count;
    Ref node;
    const test::ProbeRun run = RunTable(t, RampSource(1000), 32, &node);
    const CycleTableState& s = StateOf<CycleTableState>(*run.NodeOf(node));
    EXPECT_EQ(s.cycleSize.l, c.cycleSize) << c.name;
    EXPECT_EQ(s.cycleCount.l, c.cycles) << c.name;
    if (c.cycles == 0.0) {
      for (float v : run.frames) ASSERT_EQ(v, 0.0f) << c.name;
    }
  }
}

TEST(CycleTable, ScansCyclesWithEqualPowerWeights) {
  // Four fixed-length cycles of constant levels 0.1, 0.2, 0.3 and 0.4 (a fifth is
  // there but not asked for).
  std::vector<double> source(500);
  for (int i = 0; i < 500; ++i) source[i] = 0.1 * (i / 100 + 1);
  struct Case {
    float select;
    double want;
  } cases[] = {
      {0.0f, 0.1}, {0.5f, 0.3},
      {0.625f, 0.70710678 * (0.3 + 0.4)},  // c = 2.5
      {1.0f, 0.4},                         // the last cycle alone
      {-3.0f, 0.1}, {7.0f, 0.4},
  };
  for (const Case& c : cases) {
    Table t;
    t.select = c.select;
    t.count = 4.0f;
    Ref node;
    const test::ProbeRun run = RunTable(t, source, 64, &node);
    // Read mid-cycle: the phase runs a hair slower than one frame per sample, so at a
    // cycle's last frame it already leans on the next cycle's first.
    const std::vector<float> left = test::Lane(run.frames, 0);
    // Within the sine approximation's error.
    for (int i = 2; i < 64; i += 4) EXPECT_NEAR(left[i], c.want, 1e-3) << c.select << " at " << i;
  }
}

TEST(CycleTable, GoldenScanOfATransposedTable) {
  // Cycles of a wave whose timbre changes over time, played up 3 semitones, between
  // the second and third of six cycles.
  std::vector<double> source(4000);
  double phase = 0.1;
  for (int i = 0; i < 4000; ++i) {
    const double bright = i / 4000.0;
    source[i] = 0.5 * std::sin(phase) + 0.3 * bright * std::sin(3 * phase) + 0.1 * std::sin(2 * phase + 1.0);
    phase += 6.283185307179586 / 97.0;
  }
  Table t;
  t.params = 0x0000;
  t.select = 0.3f;
  t.transpose = 3.0f / 128;
  t.size = 64.0f;
  t.spacing = 50.0f;
  t.count = 6.0f;
  t.gap = 300.0f;
  Ref node;
  const test::ProbeRun run = RunTable(t, source, 2048, &node);
  EXPECT_EQ(StateOf<CycleTableState>(*run.NodeOf(node)).cycleCount.l, 6.0);
  test::ExpectGolden("cycle_table_scan", run.frames);
}

TEST(CycleTable, PlayedFasterThanTwiceItsCycleFallsSilent) {
  // One fixed cycle of 2 table frames cut from source frames 0..100 of a ramp 0.25 + i/200:
  // the table holds 0.25 and 0.5. The left lane plays 30 semitones up, a rate of about
  // 5.657 frames per sample: more than twice the cycle, so one subtraction no longer
  // brings the phase back into the cycle and the reads leave the table. The right lane
  // plays 7 semitones up (about 1.498) and stays inside. With one cycle the second read
  // (at phase + 2) has weight 0.
  // Worked by hand, with the cross-fade weights FastSin(pi/2) = 1 and FastSin(0) = 0:
  //   left:  sample 0 reads 0.0 -> 0.25; sample 1 phase 3.657 wraps to 1.657 ->
  //          0.5 + 0.657 x (0.25 - 0.5) = 0.3358; from sample 2 on (phase 7.314, 10.97, ...)
  //          the read lies beyond one wrap: 0.
  //   right: sample 0 -> 0.25; sample 1 reads 1.498 -> 0.5 - 0.498 x 0.25 = 0.3754;
  //          sample 2 reads 0.9966 -> 0.25 + 0.9966 x 0.25 = 0.49915; it goes on sounding.
  std::vector<double> source(200);
  for (int i = 0; i < 200; ++i) source[i] = 0.25 + i / 200.0;
  PatchBuilder b;
  const Ref node = b.Add(kCycleTableType,
                         {b.Const(0.0f), b.Const(0.0f), b.Const(30.0f / 128, 7.0f / 128), b.Const(0.0f, 100.0f / 1024),
                          b.Const(1.0f / 1024, 0.0f)},
                         {0x2000});
  const test::ProbeRun run = test::RunProbe(b, node, 2048, [&](Engine& e) {
    auto* s = static_cast<Stereo*>(e.BlockAlloc((source.size() + 1) * sizeof(Stereo)));
    s[0] = Stereo::Both(static_cast<double>(source.size()));
    for (std::size_t i = 0; i < source.size(); ++i) s[1 + i] = Stereo::Both(source[i]);
    e.samples.slots[0] = s;
  });
  const std::vector<float> left = test::Lane(run.frames, 0), right = test::Lane(run.frames, 1);
  EXPECT_NEAR(left[0], 0.25, 1e-4);
  EXPECT_NEAR(left[1], 0.3358, 1e-4);
  for (std::size_t i = 2; i < left.size(); ++i) ASSERT_EQ(left[i], 0.0f) << i;
  EXPECT_NEAR(right[0], 0.25, 1e-4);
  EXPECT_NEAR(right[1], 0.3754, 1e-4);
  EXPECT_NEAR(right[2], 0.49915, 1e-4);
  for (std::size_t i = 0; i < right.size(); ++i) ASSERT_GE(right[i], 0.2499f) << i;
  test::ExpectGolden("cycle_table_fast", run.frames);
}

}  // namespace
}  // namespace exemusic
