/*
 * Tests how a loaded patch becomes a node graph and how the render loop turns it into samples.
 * Each test builds a patch with PatchBuilder or from patch text, loads it into an Engine with a
 * silent or built sequence, and then inspects nodes through nodeTable or compares rendered frames.
 * Loaded keeps a patch, its sequence and an engine together, so a test can find nodes by Ref and
 * build extra voices from a template. The render-loop tests check frame counts, float conversion,
 * that a worker thread gives the same result, and that block-by-block rendering matches
 * RenderSong.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "engine/render.h"
#include "engine/sequence.h"
#include "test_util.h"
#include "nodes/arithmetic.h"
#include "voices/envelope.h"
#include "voices/readers.h"

namespace exemusic {
namespace {

// Members initialise in declaration order, so patch and seq already exist when e is built, and the
// constructor body can load the moved patch into it.
struct Loaded {
  BuiltPatch patch;
  std::vector<std::uint8_t> seq = test::SilentSequence(128);
  Engine e{test::StableOptions()};
  explicit Loaded(BuiltPatch p) : patch(std::move(p)) { LoadSong(e, test::View(patch, seq)); }
  // Maps a Ref to its node's word through patch.nodeWords, then to the built node; null when
  // nothing built it at load, as the check on the load-time node below shows.
  Node* At(Ref r) { return e.nodeTable[patch.nodeWords[r.id]]; }
  // Bumping voiceSerial before each instantiation makes each call build its own voice; two calls
  // on the same root give distinct nodes.
  Node* NewVoice(Ref root) {
    ++e.voiceSerial;
    return e.InstantiateNode(patch.nodeWords[root.id], 0);
  }
};

TEST(Graph, SharedInputIsBuiltOncePerVoice) {
  PatchBuilder b;
  Ref shared = b.Voice(kAddType, {b.Const(1.0f), b.Const(2.0f)});
  Ref left = b.Voice(kMultiplyType, {shared, b.Const(2.0f)});
  Ref right = b.Voice(kMultiplyType, {shared, b.Const(3.0f)});
  Ref root = b.Voice(kSumType, {left, right});
  Loaded l(b.Build());
  Node* v1 = l.NewVoice(root);
  Node* v2 = l.NewVoice(root);
  ASSERT_NE(v1, v2);
  // Within one voice both multiplies read the same Add, but a second voice gets its own Add.
  EXPECT_EQ(v1->inputs[0]->inputs[0], v1->inputs[1]->inputs[0]);
  EXPECT_NE(v1->inputs[0]->inputs[0], v2->inputs[0]->inputs[0]);
  EXPECT_EQ(v1->pinned, 0);
  // Releasing reaches the shared node once: four records queued, nothing twice.
  const std::size_t live = l.e.LiveBlocks();
  l.e.ReleaseNode(v1);
  // Four records: the Sum, the two Multiplies and the one shared Add; the constants are not
  // queued.
  EXPECT_EQ(l.e.QueuedReleases(), 4u);
  EXPECT_EQ(l.e.LiveBlocks(), live - 4);
  EXPECT_EQ(v1->inputs[0]->inputs[0]->pinned, 1);  // still readable until the flush
  l.e.FlushReleases();
  EXPECT_EQ(l.e.QueuedReleases(), 0u);
}

TEST(Graph, TemplatesShareLoadTimeNodesAndConstants) {
  PatchBuilder b;
  // A load-time node that only a template reaches is built by the first voice and then shared,
  // pinned once, by every later voice.
  Ref shared = b.Add(kAddType, {b.Const(1.0f), b.Const(2.0f)});  // load-time, first reached by a voice
  Ref root = b.Voice(kMultiplyType, {shared, b.Const(0.5f)});
  Ref constant = b.Const(0.25f, 0.75f);
  Loaded l(b.Build());
  EXPECT_EQ(l.e.nodeTable[l.patch.nodeWords[shared.id]], nullptr);  // nothing reached it at load
  Node* v1 = l.NewVoice(root);
  Node* v2 = l.NewVoice(root);
  EXPECT_EQ(v1->inputs[0], v2->inputs[0]);
  EXPECT_EQ(v1->inputs[0]->pinned, 1);
  l.e.ReleaseNode(v1);
  // The shared Add stays, so releasing the voice queues only the Multiply.
  EXPECT_EQ(l.e.QueuedReleases(), 1u);  // only the voice's own record
  // A template whose root is a constant gives the constant's node; releasing it does nothing.
  ++l.e.voiceSerial;
  // The stereoConstantsStart word names the first stereo constant, which is the 0.25/0.75 node;
  // releasing it and releasing null both leave the queue at one.
  Node* c = l.e.InstantiateNode(l.patch.header.stereoConstantsStart, 0);
  EXPECT_EQ(c->out.l, 0.25);
  EXPECT_EQ(c->out.r, 0.75);
  l.e.ReleaseNode(c);
  l.e.ReleaseNode(nullptr);
  EXPECT_EQ(l.e.QueuedReleases(), 1u);
  (void)constant;
}

// A voice's alive flag is read straight from its envelope only where the IsActive that
// would copy it has no other reader; the song's templates all have that shape.
TEST(Graph, VoiceOutReadsItsEnvelopeOnlyWhenNothingElseReadsTheFlag) {
  PatchBuilder b;
  auto envelope = [&] {
    return b.Voice(kEnvelopeType, {b.Const(0.0f), b.Const(0.2f), b.Const(0.5f), b.Const(0.2f), b.Const(1.0f)}, {0});
  };
  Ref env = envelope();
  Ref plain = b.Voice(kVoiceOutType, {b.Const(0.5f), env, b.Voice(kIsActiveType, {env})});
  Ref env2 = envelope();
  Ref alive = b.Voice(kIsActiveType, {env2});
  Ref shared = b.Voice(kSumType, {b.Voice(kVoiceOutType, {b.Const(0.5f), env2, alive}), alive});
  Ref other = envelope();
  Ref elsewhere = b.Voice(kVoiceOutType, {b.Const(0.5f), env, b.Voice(kIsActiveType, {other})});
  for (Ref root : {plain, shared, elsewhere}) b.Manager(0, root, b.Const(0.0f), b.Const(0.0f), b.Const(0.0f), 0x7F00);
  Loaded l(b.Build());
  // Only this shape gets the specialised process: the IsActive reads the same envelope and nothing
  // else reads the flag.
  EXPECT_EQ(l.NewVoice(plain)->process, ProcessVoiceOutOfEnvelope<kPulled>);
  // Here the Sum also reads the IsActive, so the flag must be copied.
  EXPECT_NE(l.NewVoice(shared)->inputs[0]->process, ProcessVoiceOutOfEnvelope<kPulled>);
  // Here the IsActive reads a different envelope from the amplitude.
  EXPECT_NE(l.NewVoice(elsewhere)->process, ProcessVoiceOutOfEnvelope<kPulled>);
}

TEST(Graph, FeedbackReferenceReturnsTheNodeBeingBuilt) {
  PatchBuilder b;
  Ref add = b.Add(kAddType, {b.Const(1.0f), b.Const(0.0f)});
  b.SetInput(add, 1, add);  // accumulates 1 per sample through its own previous output
  // Four frames of the left lane give 1, 2, 3, 4, one more per sample.
  auto frames = test::RenderProbe(b, add, 4);
  EXPECT_EQ(test::Lane(frames, 0), (std::vector<float>{1, 2, 3, 4}));
}

TEST(Graph, ConstantsLoadBothLanes) {
  PatchBuilder b;
  Ref mono = b.Const(0.5f);
  Ref stereo = b.Const(-1.0f, 2.0f);
  Loaded l(b.Build());
  // Mono constants take two words each and stereo ones four, so the Ref id scales from the start
  // of its region; a mono constant fills the right lane too.
  EXPECT_EQ(l.e.nodeTable[l.patch.header.constantsStart + 2 * mono.id]->out.r, 0.5);
  Node* s = l.e.nodeTable[l.patch.header.stereoConstantsStart + 4 * stereo.id];
  EXPECT_EQ(s->out.l, -1.0);
  EXPECT_EQ(s->out.r, 2.0);
  EXPECT_EQ(s->inputCount, 2);
}

TEST(Graph, DataBlocksAttachToTheirOwners) {
  PatchBuilder b;
  Ref reached = b.Add(kAddType, {b.Const(1.0f), b.Const(1.0f)});
  Ref unreached = b.Add(kAddType, {b.Const(2.0f), b.Const(2.0f)});
  b.Root(kSumType, {b.Mix(), reached});
  b.DataBlock(reached, {'a', 'b', 'c'});  // odd: one pad byte follows
  b.DataBlock(unreached, {});             // empty: the next block starts two words later
  b.DataBlock(reached, {'x', 'y'});
  Loaded l(b.Build());
  Node* r = l.At(reached);
  Node* u = l.At(unreached);
  ASSERT_NE(u, nullptr) << "a data block builds an owner the root did not reach";
  EXPECT_EQ(std::memcmp(r->dataBlock, "xy", 2), 0);  // the later block replaces the earlier
  EXPECT_EQ(u->pinned, 1);
  // The owner's data pointer aims into the engine's image, not at a copy.
  EXPECT_EQ(u->dataBlock, reinterpret_cast<const std::uint8_t*>(&l.e.image[l.patch.header.constantsEnd + 1 + 1 + 4 + 2]));
}

TEST(RenderLoop, BlocksTailAndEmptySong) {
  PatchBuilder b;
  BuiltPatch patch = (b.Root(kSumType, {b.Mix(), b.Const(3.0f)}), b.Build());
  struct Case {
    std::uint32_t total, block;
    std::size_t frames;
  } cases[] = {{100, 16, 112}, {128, 128, 128}, {0, 128, 0}, {0x80000000u, 128, 0}, {1, 128, 128}};
  for (auto c : cases) {
    SCOPED_TRACE(c.total);
    auto seq = test::SilentSequence(c.total, c.block);
    EXPECT_EQ(RenderedFrames(ReadSequenceHeader(seq.data())), c.frames);
    Engine e(test::StableOptions());
    LoadSong(e, test::View(patch, seq));
    // Two extra floats preset to -1 let the check below catch a write past the last frame.
    std::vector<float> out(c.frames * 2 + 2, -1.0f);
    RenderSong(e, out.data());
    EXPECT_EQ(e.renderFinished.load(), 1);
    // The sample clock ends one past the rendered frame count.
    EXPECT_EQ(e.sampleClock, 1 + c.frames);
    if (c.frames) {
      EXPECT_EQ(out[c.frames * 2 - 1], 3.0f) << "levels are not limited";
    }
    EXPECT_EQ(out[c.frames * 2], -1.0f) << "nothing is written past the last block";
  }
}

TEST(RenderLoop, FloatConversionRoundsTowardZero) {
  PatchBuilder b;
  auto f = test::RenderProbe(b, b.Add(kDivideType, {b.Const(1.0f), b.Const(3.0f)}), 1);
  std::uint32_t bits;
  std::memcpy(&bits, &f[0], 4);
  EXPECT_EQ(bits, 0x3EAAAAAAu);  // round to nearest would give ...AB
  PatchBuilder b2;
  // 3e38 times 10 overflows a float; the output is clamped to the largest finite float, not
  // infinity.
  auto g = test::RenderProbe(b2, b2.Add(kSumType, {b2.Add(kMultiplyType, {b2.Const(3e38f), b2.Const(10.0f)})}), 1);
  EXPECT_EQ(g[0], std::numeric_limits<float>::max());
  PatchBuilder b3;
  // The product -1e-50 underflows, and the sign survives as negative zero.
  auto h = test::RenderProbe(b3, b3.Add(kMultiplyType, {b3.Const(-1e-30f), b3.Const(1e-20f)}), 1);
  EXPECT_EQ(h[0], 0.0f);
  EXPECT_TRUE(std::signbit(h[0]));
}

TEST(RenderLoop, CallingThreadAndWorkerThreadAgree) {
  PatchBuilder b;
  // x = 1 / (3 + previous x): a feedback loop whose output changes every sample.
  Ref sum = b.Add(kAddType, {b.Const(3.0f), b.Const(0.0f)});
  Ref x = b.Add(kDivideType, {b.Const(1.0f), sum});
  b.SetInput(sum, 1, x);
  BuiltPatch patch = (b.Root(kSumType, {b.Mix(), x}), b.Build());
  auto seq = test::SilentSequence(1000, 16);
  auto run = [&] {
    Engine e(test::StableOptions());
    LoadSong(e, test::View(patch, seq));
    std::vector<float> out(1008 * 2);
    RenderSong(e, out.data());
    return out;
  };
  auto here = run();
  std::vector<float> there;
  std::thread t([&] { there = run(); });
  t.join();
  EXPECT_EQ(here, there);
  // here[0] and here[2] are the left lanes of consecutive frames, so the feedback really changes
  // per sample.
  EXPECT_NE(here[0], here[2]);
}

TEST(RenderLoop, BlockByBlockGivesTheSongsSamplesAndChannelPeaks) {
  BuiltPatch patch = test::PatchFromText(R"(
template tone {
  env = Envelope(attack: 0.01, decay: 0.1, sustain: 0.5, release: 0.1, gain: 0.5)
  saw = SuperOscillator(fm: 0, phase: 0, shape: 1, coarse: 0, fine: 0, amplitude: 1) { waveform: saw, copies: 2, keytrack }
  out = VoiceOut(signal: saw, amplitude: env, alive: IsActive(env))
}
channel 0 { low = VoiceManager(template: tone, transpose: 0, glide: 0, arpStep: 0) }
channel 2 { high = VoiceManager(template: tone, transpose: 0, glide: 0, arpStep: 0) }
root = Multiply(Sum(channels), 1)
)");
  SequenceBuilder score(100.0f, 128 * 60, 128);
  score.NoteOn(0, 1, 48, 100);
  score.NoteOff(0, 30, 48);
  score.NoteOn(2, 10, 72, 60);
  score.NoteOff(2, 50, 72);
  const std::vector<std::uint8_t> seq = score.Build();
  // Sixty blocks of 128, matching the score's length, so the block loop covers the whole song.
  const std::size_t frames = 128 * 60;

  Engine whole(test::StableOptions());
  LoadSong(whole, test::View(patch, seq));
  std::vector<float> expected(frames * 2);
  RenderSong(whole, expected.data());

  Engine blocks(test::StableOptions());
  LoadSong(blocks, test::View(patch, seq));
  std::vector<float> got(frames * 2);
  float peaks[16] = {};
  // Blocks are dispatched at each 128-frame position and rendered in order; the result must be
  // byte-identical to RenderSong.
  InRenderMode([&] {
    StartRender(blocks);
    for (std::uint32_t pos = 0; pos < frames; pos += 128) {
      DispatchBlock(blocks, pos);
      RenderBlockSamples(blocks, got.data() + 2 * pos, peaks);
    }
  });
  EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * 4), 0);
  // Only channels 0 and 2 receive notes, so only their peaks rise; the others must stay exactly
  // zero.
  EXPECT_GT(peaks[0], 0.01f);
  EXPECT_GT(peaks[2], 0.01f);
  for (int c : {1, 3, 15}) EXPECT_EQ(peaks[c], 0.0f) << c;
}

}  // namespace
}  // namespace exemusic
