// Shared measuring loop of the render benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/render.h"
#include "platform/platform.h"
#include "synth/load_song.h"

namespace exemusic {

// Loads and renders `song` once per iteration (loading untimed) and reports samples per
// second and the realtime factor. Without speech and sound bank unless asked for.
inline void MeasureRender(benchmark::State& state, const SongData& song, bool speech = false,
                          const std::string& soundBank = "none") {
  const SequenceHeader h = ReadSequenceHeader(song.sequence);
  std::vector<float> buffer(RenderedFrames(h) * 2);
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = std::make_unique<Engine>(PlatformOptions(speech, soundBank));
    LoadSong(*engine, song);
    state.ResumeTiming();
    RenderSong(*engine, buffer.data());
    benchmark::DoNotOptimize(buffer.data());
  }
  const double samples = static_cast<double>(h.totalSamples) * static_cast<double>(state.iterations());
  state.counters["samples_per_second"] = benchmark::Counter(samples, benchmark::Counter::kIsRate);
  state.counters["realtime_factor"] = benchmark::Counter(samples / 44100.0, benchmark::Counter::kIsRate);
}

}  // namespace exemusic
