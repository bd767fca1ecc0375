// Rendering speed of the embedded song: samples per second and the realtime factor.
#include "bench_util.h"
#include "data/song_data.h"

using namespace exemusic;

// As the player plays it: with the speech engine (its synthesis runs during the render)
// and the system's sound bank.
static void BM_EmbeddedSong(benchmark::State& state) { MeasureRender(state, EmbeddedSong(), true, ""); }
BENCHMARK(BM_EmbeddedSong)->Unit(benchmark::kMillisecond);

// Without speech and sound bank: the same on every machine.
static void BM_EmbeddedSongThin(benchmark::State& state) { MeasureRender(state, EmbeddedSong()); }
BENCHMARK(BM_EmbeddedSongThin)->Unit(benchmark::kMillisecond);
