// Rendering speed of the effect nodes: one node fed by a sawtooth, one second per
// iteration, as samples per second and the realtime factor.
#include <vector>

#include "bench_util.h"
#include "nodes/arithmetic.h"
#include "nodes/buffer_fx.h"
#include "nodes/delays.h"
#include "nodes/dynamics.h"
#include "nodes/graphic_eq.h"
#include "nodes/reverb.h"
#include "tools/songkit/patch_builder.h"
#include "tools/songkit/signals.h"

using namespace exemusic;

namespace {

// Measures how fast each effect node renders on its own. BM_Effect builds a patch whose root sums
// the mix with one effect node. That node is fed by a sawtooth. BM_Effect then builds a one-second
// sequence and passes the patch and the sequence to MeasureRender. EffectNode chooses the node's
// inputs and parameter word by type. The registrations below run one benchmark per effect,
// reported in milliseconds.
constexpr std::uint32_t kSamples = 44100;

// One node of `type` on `in`; `mode` is the BufferFx parameter word.
Ref EffectNode(PatchBuilder& b, int type, std::uint16_t mode, Ref in) {
  switch (type) {
    case kFollowerType: return b.Add(kFollowerType, {in, b.Const(2.0f / 128), b.Const(1.0f / 128)});
    case kDelayType: return b.Add(kDelayType, {in, b.Const(0.3f)}, {0});
    case kFeedbackDelayType: return b.Add(kFeedbackDelayType, {in, b.Const(0.3f), b.Const(0.6f), b.Const(0.3f), b.Const(0.5f)}, {0x80});
    case kDcFilterType: return b.Add(kDcFilterType, {in, b.Const(0.995f)});
    case kReverbType: return b.Add(kReverbType, {in, b.Const(0.9f), b.Const(0.8f), b.Const(0.3f), b.Const(0.5f), b.Const(0.7f)});
    case kGraphicEqType: {
      std::vector<Ref> inputs{in};
      // The signal is followed by ten constant inputs stepping from 0.70 to 0.79 (k = 9 gives 0.7
      // + 0.09).
      for (int k = 0; k < 10; ++k) inputs.push_back(b.Const(0.7f + 0.01f * k));
      return b.Add(kGraphicEqType, inputs);
    }
    case kCompressorType: return b.Add(kCompressorType, {in, in, b.Const(0.65f), b.Const(-0.1f), b.Const(1.0f / 128), b.Const(2.0f / 128)});
    // Any type not listed above, kBufferFxType included, builds a BufferFx node with `mode` as its
    // parameter word; the other cases ignore `mode`, so their captures pass 0.
    default:
      return b.Add(kBufferFxType, {in, b.Const(1.0f), b.Const(0.0f, 0.2f), b.Const(0.6f, 0.25f), b.Const(0.5f, 0.3f),
                        b.Const(0.0f)}, {mode});
  }
}

void BM_Effect(benchmark::State& state, int type, std::uint16_t mode) {
  PatchBuilder b;
  b.Root(kSumType, {b.Mix(), EffectNode(b, type, mode, signals::Saw(b, b.Const(0.013f, 0.0071f)))});
  const BuiltPatch patch = b.Build();
  // kSamples at the 44100 rate MeasureRender divides by makes each iteration one second of audio,
  // so a realtime factor of 1 means rendering kept pace exactly.
  const std::vector<std::uint8_t> sequence = SequenceBuilder(100.0f, kSamples, 128).Build();
  MeasureRender(state, SongData{patch.image.data(), patch.image.size(), sequence.data(), sequence.size(), patch.header});
}

}  // namespace

BENCHMARK_CAPTURE(BM_Effect, Follower, kFollowerType, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Effect, DcFilter, kDcFilterType, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Effect, Compressor, kCompressorType, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Effect, Delay, kDelayType, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Effect, FeedbackDelay, kFeedbackDelayType, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Effect, Reverb, kReverbType, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Effect, GraphicEq, kGraphicEqType, 0)->Unit(benchmark::kMillisecond);
// These two differ only in the BufferFx parameter word: 2 and 3.
BENCHMARK_CAPTURE(BM_Effect, BufferFxGrains, kBufferFxType, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Effect, BufferFxReverse, kBufferFxType, 3)->Unit(benchmark::kMillisecond);
