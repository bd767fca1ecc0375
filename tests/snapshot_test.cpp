// Engine snapshots: another engine of the same song, restored from one, renders on
// exactly as the engine it was taken from.
#include <gtest/gtest.h>

#include <cstring>

#include "data/song_data.h"
#include "engine/render.h"
#include "engine/sequence.h"
#include "engine/snapshot.h"
#include "nodes/arithmetic.h"
#include "test_util.h"
#include "platform/platform.h"

namespace exemusic {
namespace {

// Renders `blocks` blocks of the score into `out` (appended).
void Render(Engine& e, std::uint64_t& pos, std::size_t blocks, std::vector<float>* out) {
  InRenderMode([&] {
    std::vector<float> block(2 * e.seq.blockSize);
    for (std::size_t b = 0; b < blocks; ++b) {
      DispatchBlock(e, static_cast<std::uint32_t>(pos));
      RenderBlockSamples(e, block.data());
      pos += e.seq.blockSize;
      if (out) out->insert(out->end(), block.begin(), block.end());
    }
  });
}

std::size_t FirstDifference(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], 4) != 0) return i / 2;
  return a.size() / 2;
}

TEST(EngineSnapshot, ARestoredEngineRendersOnBitForBit) {
  // The embedded song with its speech and recordings: voices come and go, delays,
  // buffer effects and random generators carry state across the snapshot.
  const EngineOptions options = PlatformOptions(true, "none");
  const SongData& song = EmbeddedSong();
  Engine source(options);
  LoadSong(source, song);
  InRenderMode([&] { StartRender(source); });
  std::uint64_t pos = 0;
  const std::size_t at = 44100 * 50 / source.seq.blockSize;  // some 50 s in: the lyrics have started
  Render(source, pos, at, nullptr);
  EngineSnapshot snapshot;
  ASSERT_TRUE(snapshot.Take(source));
  EXPECT_EQ(snapshot.SampleClock(), source.sampleClock);
  const std::uint64_t taken = pos;
  const std::size_t stretch = 44100 * 8 / source.seq.blockSize;
  std::vector<float> expected;
  Render(source, pos, stretch, &expected);

  // A fresh engine, and one that has rendered elsewhere and holds voices of its own.
  struct Case {
    const char* name;
    std::size_t renderedBefore;  // blocks
  } cases[] = {{"fresh", 0}, {"rendered elsewhere", at + 3000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine target(options);
    LoadSong(target, song);
    InRenderMode([&] { StartRender(target); });
    std::uint64_t targetPos = 0;
    Render(target, targetPos, c.renderedBefore, nullptr);
    ASSERT_TRUE(snapshot.RestoreInto(target));
    targetPos = taken;
    std::vector<float> got;
    Render(target, targetPos, stretch, &got);
    EXPECT_EQ(FirstDifference(got, expected), expected.size() / 2);
    EXPECT_EQ(target.AllocationsWhileRendering(), 0u);
  }
}

TEST(EngineSnapshot, RefusesAnEngineOfAnotherSong) {
  PatchBuilder b;
  const BuiltPatch small = [&] {
    b.Root(kSumType, {b.Mix(), b.Const(0.5f)});
    return b.Build();
  }();
  const std::vector<std::uint8_t> sequence = test::SilentSequence(1024);
  Engine source(test::StableOptions()), other(test::StableOptions());
  LoadSong(source, EmbeddedSong());
  LoadSong(other, test::View(small, sequence));
  EngineSnapshot snapshot;
  ASSERT_TRUE(snapshot.Take(source));
  EXPECT_FALSE(snapshot.RestoreInto(other));
  EXPECT_FALSE(EngineSnapshot().RestoreInto(source));  // an empty snapshot
}

}  // namespace
}  // namespace exemusic
