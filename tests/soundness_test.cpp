// Soundness over long runs and deep graphs: voices instanced and released constantly,
// the way voice managers do, must give every block back, and the deepest graph an image
// can describe must build, render and release within the stack. Run under the
// sanitizers too, where a record read after its flush or never returned is an error of
// its own, and stack frames are larger.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <memory>

#include "data/song_data.h"
#include "engine/render.h"
#include "test_util.h"
#include "platform/platform.h"
#include "nodes/arithmetic.h"
#include "nodes/graphic_eq.h"

namespace exemusic {
namespace {

TEST(LongRun, EveryReleasedVoiceIsReturnedAtTheEndOfItsBlock) {
  // Two templates: one whose nodes share an input, name a load-time node and hold a work
  // buffer; one that is a bare constant and so never owns memory.
  PatchBuilder b;
  Ref shared = b.Add(kAddType, {b.Const(0.25f), b.Const(0.5f)});
  Ref common = b.Voice(kMultiplyType, {shared, b.Const(0.5f, -0.5f)});
  std::vector<Ref> bands(16, b.Const(0.75f));
  bands[0] = common;
  Ref eq = b.Voice(kGraphicEqType, bands);
  Ref richRoot = b.Voice(kSumType, {common, eq, b.Voice(kAddType, {common, shared})});
  b.Root(kSumType, {b.Mix(), shared});
  BuiltPatch patch = b.Build();
  const std::vector<std::uint8_t> sequence = test::SilentSequence(128);
  Engine e(test::StableOptions());
  LoadSong(e, test::View(patch, sequence));
  const std::uint32_t templates[2] = {patch.nodeWords[richRoot.id], patch.header.constantsStart};

  const std::size_t baseline = e.LiveBlocks();
  std::size_t blocksPerVoice[2];
  for (int t = 0; t < 2; ++t) {  // measure one instance of each template
    ++e.voiceSerial;
    Node* v = e.InstantiateNode(templates[t], 0);
    blocksPerVoice[t] = e.LiveBlocks() - baseline;
    e.ReleaseNode(v);
    e.FlushReleases();
    ASSERT_EQ(e.LiveBlocks(), baseline);
  }
  EXPECT_EQ(blocksPerVoice[0], 4u + 1u);  // four voice records and the equalizer's buffer...
  EXPECT_EQ(blocksPerVoice[1], 0u);       // ...and nothing for a constant

  // Eight managers of sixteen slots each; every block each may start up to three notes,
  // stealing its oldest voice when full, and frees the voices whose time is up.
  struct Slot {
    Node* root = nullptr;
    int tmpl = 0;
    int blocksLeft = 0;
    std::uint32_t serial = 0;
  };
  constexpr int kManagers = 8, kSlots = 16, kBlocks = 600, kBlockSize = 64;
  Slot slots[kManagers][kSlots];
  std::uint32_t rng = 12345;
  auto next = [&rng](std::uint32_t n) {
    rng = rng * 1664525u + 1013904223u;
    return (rng >> 16) % n;
  };
  std::size_t started = 0, stolen = 0;
  InRenderMode([&] {
    for (int block = 0; block < kBlocks; ++block) {
      std::size_t expected = baseline;
      for (auto& manager : slots) {
        for (std::uint32_t n = next(4); n > 0; --n) {
          Slot* slot = nullptr;
          for (auto& s : manager)
            if (!s.root && !slot) slot = &s;
          if (!slot) {  // steal the oldest voice: released now, its memory back at the flush
            slot = &manager[0];
            for (auto& s : manager)
              if (s.serial < slot->serial) slot = &s;
            e.ReleaseNode(slot->root);
            ++stolen;
          }
          slot->tmpl = static_cast<int>(next(4) == 0);
          slot->serial = ++e.voiceSerial;
          slot->root = e.InstantiateNode(templates[slot->tmpl], 0);
          slot->blocksLeft = 1 + static_cast<int>(next(8));
          ++started;
        }
      }
      for (int i = 0; i < kBlockSize; ++i) {
        for (auto& manager : slots)
          for (auto& s : manager)
            if (s.root) s.root->process(e, *s.root);
        e.nodeTable[0]->process(e, *e.nodeTable[0]);
        ++e.sampleClock;
      }
      for (auto& manager : slots)
        for (auto& s : manager) {
          if (s.root && --s.blocksLeft == 0) {
            e.ReleaseNode(s.root);
            EXPECT_EQ(s.root->pinned, 1);  // released records stay readable until the flush
            s.root = nullptr;
          }
          if (s.root) expected += blocksPerVoice[s.tmpl];
        }
      e.FlushReleases();
      ASSERT_EQ(e.QueuedReleases(), 0u) << "block " << block;
      ASSERT_EQ(e.LiveBlocks(), expected) << "block " << block;
    }
    for (auto& manager : slots)
      for (auto& s : manager) e.ReleaseNode(s.root);
    e.FlushReleases();
  });
  EXPECT_EQ(e.LiveBlocks(), baseline);
  EXPECT_GT(stolen, 0u);
  EXPECT_GT(started, std::size_t{kManagers} * kBlocks);
}

// Building, evaluating and releasing recurse once per node along a chain of inputs; the
// graph region's 16-bit word indexes allow chains of about 32000 nodes.
TEST(DeepGraph, TheLongestChainBuildsRendersAndReleases) {
  constexpr int kDepth = 32000;  // Sum nodes of one input: two words each
  PatchBuilder b;
  Ref loadChain = b.Const(0.5f);
  for (int i = 0; i < kDepth / 2; ++i) loadChain = b.Add(kSumType, {loadChain});
  Ref voiceChain = b.Const(0.25f);
  for (int i = 0; i < kDepth / 2; ++i) voiceChain = b.Voice(kSumType, {voiceChain});
  b.Root(kSumType, {b.Mix(), loadChain});
  BuiltPatch patch = b.Build();
  ASSERT_GT(patch.header.constantsStart, 2u * kDepth);
  const std::vector<std::uint8_t> sequence = test::SilentSequence(16, 16);
  Engine e(test::StableOptions());
  LoadSong(e, test::View(patch, sequence));
  const std::size_t baseline = e.LiveBlocks();
  InRenderMode([&] {
    ++e.voiceSerial;
    Node* voice = e.InstantiateNode(patch.nodeWords[voiceChain.id], 0);
    ASSERT_NE(voice, nullptr);
    voice->process(e, *voice);
    e.nodeTable[0]->process(e, *e.nodeTable[0]);
    EXPECT_EQ(voice->out.l, 0.25);
    EXPECT_EQ(e.nodeTable[0]->out.l, 0.5);
    e.ReleaseNode(voice);
    e.FlushReleases();
  });
  EXPECT_EQ(e.LiveBlocks(), baseline);
}

// Eight voices with delay lines, started, stolen and ended all the time.
struct BusyVoices {
  BuiltPatch patch;
  std::vector<std::uint8_t> sequence;
  BusyVoices() {
    patch = test::PatchFromText(R"(
      template echoing {
        tone = VoiceParam(1) { field: velocity }
        out = VoiceOut(Delay(signal: tone, time: 0.3), 1, IsActive(Envelope(0.1, 0.1, 0.5, 0.1, 1)))
      }
      channel 0 {
        few = VoiceManager(template: echoing, transpose: 0, glide: 0, arpStep: 0) { polyphony: 8 }
      }
      root = Sum(Sum(channels))
    )");
    // Twenty notes at every block start for 40 blocks, held for 3 blocks: eight slots steal
    // twelve times a block, and released voices come back at every block's end.
    constexpr std::uint32_t kBlocks = 48;
    SequenceBuilder seq(100.0f, kBlocks * 128, 128);
    for (std::uint32_t b = 0; b < 40; ++b)
      for (int k = 0; k < 20; ++k) {
        seq.NoteOn(0, b, 40 + (b * 20 + k) % 80, 100);
        seq.NoteOff(0, b + 3, 40 + (b * 20 + k) % 80);
      }
    sequence = seq.Build();
  }
};

// Once a song is loaded, voices take their records and buffers from what their managers
// reserved: a render that starts, steals and ends voices all the time never calls the
// allocator (the live player and the plugin render on threads that must not wait).
TEST(Reserves, VoicesStartedWhileRenderingUseMemoryReservedAtLoad) {
  const BusyVoices song;
  Engine e(test::StableOptions());
  LoadSong(e, test::View(song.patch, song.sequence));
  std::vector<float> out(2 * RenderedFrames(ReadSequenceHeader(e.sequence.data())));
  RenderSong(e, out.data());
  EXPECT_EQ(e.AllocationsWhileRendering(), 0u);
  EXPECT_GT(e.voiceSerial, 700u);  // the notes really started voices
}

// A live render has a deadline: once its memory is touched, voices taking their reserves
// do not stop the render thread on page faults.
TEST(Reserves, ATouchedEngineRendersWithoutPageFaults) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's shadow memory faults in as it is first used";
#endif
  const BusyVoices song;
  Engine e(test::StableOptions());
  LoadSong(e, test::View(song.patch, song.sequence));
  e.TouchMemory();
  std::vector<float> out(2 * RenderedFrames(ReadSequenceHeader(e.sequence.data())));
  rusage before{}, after{};
  getrusage(RUSAGE_THREAD, &before);
  RenderSong(e, out.data());
  getrusage(RUSAGE_THREAD, &after);
  EXPECT_LE(after.ru_minflt - before.ru_minflt, 4);
  EXPECT_GT(e.voiceSerial, 700u);
}

// The song's bits, pinned: every change to the render's arithmetic or its order shows up
// here first (the goldens cover single nodes). Without speech and sound bank the render is
// the same on every machine. How the expected value was taken: tests/golden/README.md.
TEST(Song, TheThinRenderKeepsItsBits) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the whole song under the sanitizers takes minutes; the plain build checks its bits";
#endif
  Engine e(test::StableOptions());
  LoadSong(e, EmbeddedSong());
  std::vector<float> out(2 * RenderedFrames(ReadSequenceHeader(e.sequence.data())));
  RenderSong(e, out.data());
  // FNV-1a over the bytes of the song's samples, as exemusic.wav holds them (the song's
  // length of the last block's frames).
  const std::uint32_t frames = ReadSequenceHeader(e.sequence.data()).totalSamples;
  ASSERT_EQ(frames, 10391372u);
  std::uint64_t hash = 14695981039346656037ull;
  for (std::size_t i = 0; i < 2u * frames; ++i) {
    unsigned char b[sizeof(float)];
    std::memcpy(b, &out[i], sizeof b);
    for (unsigned char c : b) hash = (hash ^ c) * 1099511628211ull;
  }
  EXPECT_EQ(hash, 0xfcd057bf1250a96bull) << std::hex << "0x" << hash;
}

TEST(Reserves, TheEmbeddedSongRendersWithoutTheAllocator) {
  // With speech: the texts are spoken while the song loads.
  Engine e(PlatformOptions(true, "none"));
  LoadSong(e, EmbeddedSong());
  std::vector<float> out(2 * RenderedFrames(ReadSequenceHeader(e.sequence.data())));
  RenderSong(e, out.data());
  EXPECT_EQ(e.AllocationsWhileRendering(), 0u);
}

}  // namespace
}  // namespace exemusic
