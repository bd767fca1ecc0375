// Rendering speed of the embedded song: samples per second and the realtime factor.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "data/song_data.h"
#include "engine/engine.h"
#include "engine/render.h"

using namespace exemusic;

static void BM_EmbeddedSong(benchmark::State& state) {
  const SongData& song = EmbeddedSong();
  const SequenceHeader h = ReadSequenceHeader(song.sequence);
  std::vector<float> buffer(RenderedFrames(h) * 2);
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = std::make_unique<Engine>(EngineOptions{false, "none"});
    LoadSong(*engine, song);
    state.ResumeTiming();
    RenderSong(*engine, buffer.data());
    benchmark::DoNotOptimize(buffer.data());
  }
  const double samples = static_cast<double>(h.totalSamples) * static_cast<double>(state.iterations());
  state.counters["samples_per_second"] = benchmark::Counter(samples, benchmark::Counter::kIsRate);
  state.counters["realtime_factor"] = benchmark::Counter(samples / 44100.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EmbeddedSong)->Unit(benchmark::kMillisecond);
