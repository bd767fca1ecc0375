// Rendering speed of the effect nodes: one node fed by a sawtooth, one second per
// iteration, as samples per second and the realtime factor.
#include <vector>

#include "bench_util.h"
#include "tools/songkit/patch_builder.h"

using namespace exemusic;

namespace {

constexpr std::uint32_t kSamples = 44100;

// A sawtooth from arithmetic nodes: each sample adds the step and wraps at 0.5.
Ref Saw(PatchBuilder& b) {
  Ref saw = b.Add(18, {});
  Ref next = b.Add(17, {saw, b.Const(0.013f, 0.0071f)});
  b.SetInput(saw, 0, next);
  b.SetInput(saw, 1, b.Add(25, {next, b.Const(0.5f)}, {1}));
  return saw;
}

// One node of `type` on `in`; `mode` is the BufferFx parameter word.
Ref EffectNode(PatchBuilder& b, int type, std::uint16_t mode, Ref in) {
  switch (type) {
    case 23: return b.Add(23, {in, b.Const(2.0f / 128), b.Const(1.0f / 128)});
    case 32: return b.Add(32, {in, b.Const(0.3f)}, {0});
    case 33: return b.Add(33, {in, b.Const(0.3f), b.Const(0.6f), b.Const(0.3f), b.Const(0.5f)}, {0x80});
    case 34: return b.Add(34, {in, b.Const(0.995f)});
    case 36: return b.Add(36, {in, b.Const(0.9f), b.Const(0.8f), b.Const(0.3f), b.Const(0.5f), b.Const(0.7f)});
    case 37: {
      std::vector<Ref> inputs{in};
      for (int k = 0; k < 10; ++k) inputs.push_back(b.Const(0.7f + 0.01f * k));
      return b.Add(37, inputs);
    }
    case 38: return b.Add(38, {in, in, b.Const(0.65f), b.Const(-0.1f), b.Const(1.0f / 128), b.Const(2.0f / 128)});
    default:
      return b.Add(49, {in, b.Const(1.0f), b.Const(0.0f, 0.2f), b.Const(0.6f, 0.25f), b.Const(0.5f, 0.3f),
                        b.Const(0.0f)}, {mode});
  }
}

void BM_Effect(benchmark::State& state, int type, std::uint16_t mode) {
  PatchBuilder b;
  b.Root(2, {b.Mix(), EffectNode(b, type, mode, Saw(b))});
  const BuiltPatch patch = b.Build();
  const std::vector<std::uint8_t> sequence = SequenceBuilder(100.0f, kSamples, 128).Build();
  MeasureRender(state, SongData{patch.image.data(), patch.image.size(), sequence.data(), sequence.size(), patch.header});
}

}  // namespace

BENCHMARK_CAPTURE(BM_Effect, Follower, 23, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Effect, DcFilter, 34, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Effect, Compressor, 38, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Effect, Delay, 32, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Effect, FeedbackDelay, 33, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Effect, Reverb, 36, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Effect, GraphicEq, 37, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Effect, BufferFxGrains, 49, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Effect, BufferFxReverse, 49, 3)->Unit(benchmark::kMillisecond);
