// Node programs: the root's and every voice's evaluation written down at load must give
// the pulled walk's samples, bit for bit, wherever the walk depends on the sample.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "data/song_data.h"
#include "engine/render.h"
#include "engine/sequence.h"
#include "nodes/arithmetic.h"
#include "nodes/noise.h"
#include "test_util.h"

namespace exemusic {
namespace {

EngineOptions Pulled() {
  EngineOptions options = test::StableOptions();
  options.pulledWalk = true;
  return options;
}

// The same probe rendered both ways; the frames must match to the bit.
void ExpectSameWalk(PatchBuilder& b, Ref x, std::uint32_t samples) {
  const test::ProbeRun stepped = test::RunProbe(b, x, samples);
  ASSERT_FALSE(stepped.engine->program.empty());
  const test::ProbeRun pulled = test::RunProbe(b, x, samples, {}, Pulled());
  ASSERT_TRUE(pulled.engine->program.empty());
  ASSERT_EQ(stepped.frames.size(), pulled.frames.size());
  EXPECT_EQ(std::memcmp(stepped.frames.data(), pulled.frames.data(), stepped.frames.size() * sizeof(float)), 0);
}

// A noise that a Conditional reaches on some samples only, read again after it: the second
// read must not draw again when the Conditional has drawn already.
TEST(Program, ANodeBehindAConditionIsCalledWhereItMayHaveRun) {
  PatchBuilder b;
  Ref coin = b.Add(kCompareType, {b.Add(kNoiseType, {b.Const(0.0f), b.Const(1.0f)}), b.Const(0.0f)}, {0});
  Ref shared = b.Add(kNoiseType, {b.Const(0.0f), b.Const(1.0f)});
  Ref x = b.Add(kAddType, {b.Add(kConditionalType, {shared, coin}), shared});
  ExpectSameWalk(b, x, 256);
}

// The other order: a noise stepped first, then a Conditional that reaches it again must find
// it evaluated (stamped), not draw again.
TEST(Program, ANodeSteppedBeforeACallIsStampedForIt) {
  PatchBuilder b;
  Ref noise = b.Add(kNoiseType, {b.Const(0.0f), b.Const(1.0f)});
  Ref x = b.Add(kAddType, {noise, b.Add(kConditionalType, {noise, b.Const(1.0f)})});
  const test::ProbeRun run = test::RunProbe(b, x, 64);
  // Both inputs read the same draw: the sum is twice the noise.
  const Node& n = *run.NodeOf(noise);
  EXPECT_EQ(run.frames[126], static_cast<float>(n.out.l + n.out.l));
  ExpectSameWalk(b, x, 64);
}

// A loop through a node that evaluates its input itself (a random value, until drawn):
// the call must find the node stamped and read its last value, as in the pulled walk.
TEST(Program, ALoopThroughACallReadsTheLastValue) {
  PatchBuilder b;
  Ref add = b.Add(kAddType, {b.Const(0.0f), b.Const(1.0f)});
  b.SetInput(add, 0, b.Add(kRandomValueType, {add}));
  const test::ProbeRun run = test::RunProbe(b, add, 4);
  // The first draw is scaled by the last value, 0; the second by 1, and it stays.
  const std::vector<float> left = test::Lane(run.frames, 0);
  EXPECT_EQ(left[0], 1.0f);
  EXPECT_NE(left[1], 1.0f);
  EXPECT_EQ(left[2], left[1]);
  ExpectSameWalk(b, add, 64);
}

// The song, with its voices, channel outputs read twice, shared modulation, arpeggios and
// Conditionals in its voices: ten seconds both ways.
TEST(Program, TheSongRendersAsThePulledWalk) {
  auto render = [](const EngineOptions& options) {
    Engine e(options);
    LoadSong(e, EmbeddedSong());
    const std::uint32_t block = ReadSequenceHeader(e.sequence.data()).blockSize;
    const std::uint32_t blocks = 441000 / block;
    std::vector<float> out(2 * std::size_t{block} * blocks);
    InRenderMode([&] {
      StartRender(e);
      for (std::uint32_t i = 0; i < blocks; ++i) {
        DispatchBlock(e, i * block);
        RenderBlockSamples(e, out.data() + 2 * std::size_t{block} * i);
      }
    });
    return out;
  };
  const std::vector<float> stepped = render(test::StableOptions());
  const std::vector<float> pulled = render(Pulled());
  ASSERT_EQ(stepped.size(), pulled.size());
  EXPECT_EQ(std::memcmp(stepped.data(), pulled.data(), stepped.size() * sizeof(float)), 0);
}

}  // namespace
}  // namespace exemusic
