// Rendering speed of the embedded song: samples per second and the realtime factor.
#include "bench_util.h"
#include "data/song_data.h"

using namespace exemusic;

static void BM_EmbeddedSong(benchmark::State& state) { MeasureRender(state, EmbeddedSong()); }
BENCHMARK(BM_EmbeddedSong)->Unit(benchmark::kMillisecond);
