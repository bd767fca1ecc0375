// exemusic: plays the song built into it, rendering it on a second thread while it plays,
// and leaves the whole render as exemusic.wav in the current folder.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "data/song_data.h"
#include "engine/engine.h"
#include "engine/render.h"
#include "platform/platform.h"
#include "platform/wav_file.h"
#include "player/audio_output.h"
#include "player/cpu.h"
#include "player/terminal.h"
#include "synth/load_song.h"

using namespace exemusic;

namespace {

// Playback begins this long after the render thread starts, which gives the renderer a lead over
// the playing position.
constexpr std::uint32_t kHeadStartMs = 10000;
// The interval between position polls, and between checks of renderFinished after playback.
constexpr std::uint32_t kPollMs = 128;
constexpr std::uint32_t kSpareFrames = 1323000;  // 30 seconds beyond the song
constexpr int kProgressMarks = 70;
const char* kOutputFile = "exemusic.wav";

void SleepMs(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

const char* kBanner =
    "\n"
    "  exemusic - a whole song in a few kilobytes of synthesizer patch and score,\n"
    "  rendered while you listen.\n"
    "\n"
    "  Esc stops playback early; the full render is still written to exemusic.wav.\n"
    "\n";
// Printed once the song is loaded, so that a word about the sound bank comes before it.
const char* kProgressLabel = "PlayPos: ";

}  // namespace

int main() {
  if (!HasSse41()) {
    Print("Error: No SSE4.1 capable CPU detected. Enjoy the silence.");
    SleepMs(5000);
    return 0;
  }
  EscWatcher keys;
  Print(kBanner);

  const SongData& song = EmbeddedSong();
  const SequenceHeader h = ReadSequenceHeader(song.sequence);
  // A total whose top bit is set reads as a negative 32-bit count and is treated as zero.
  const std::uint32_t totalSamples = static_cast<std::int32_t>(h.totalSamples) > 0 ? h.totalSamples : 0;
  const std::uint64_t rendered = RenderedFrames(h);
  // The buffer holds the larger of the renderer's frame count and the song plus the spare frames.
  // Because calloc zero-fills it, frames not yet rendered read as 0.0f.
  const std::uint64_t bufferFrames = std::max<std::uint64_t>(rendered, std::uint64_t{totalSamples} + kSpareFrames);
  std::unique_ptr<float, decltype(&std::free)> buffer(static_cast<float*>(std::calloc(bufferFrames * 2, sizeof(float))),
                                                      &std::free);
  if (!buffer) {
    std::fprintf(stderr, "\nexemusic: not enough memory for the %llu-frame output buffer\n",
                 static_cast<unsigned long long>(bufferFrames));
    return 1;
  }

  std::string bankProblem;
  auto engine = std::make_unique<Engine>(PlatformOptions(true, "", &bankProblem));
  LoadSong(*engine, song);
  if (!bankProblem.empty()) std::fprintf(stderr, "exemusic: %s; playing without it\n", bankProblem.c_str());
  Print(kProgressLabel);
  std::thread renderer([&] { RenderSong(*engine, buffer.get()); });

  SleepMs(kHeadStartMs);
  Playback playback(OpenAlsaOutput());
  playback.Start(buffer.get(), totalSamples);

  // One '#' is printed per seventieth of the song. For 4,410,000 frames that is a mark every
  // 63,000 frames.
  const std::uint32_t progressStep = totalSamples / kProgressMarks;
  std::uint32_t last = 0;
  for (;;) {
    const std::uint32_t p = static_cast<std::uint32_t>(playback.Position());
    if (p - last >= progressStep) {
      Print("#");
      last = p;
    }
    SleepMs(kPollMs);
    // Esc ends only the watching. The render keeps going, and the code below still waits for it.
    if (p >= totalSamples || keys.EscPressed()) break;
  }
  Print("\n");

  while (engine->renderFinished.load(std::memory_order_acquire) != 1) SleepMs(kPollMs);
  // The buffer is written only after the render thread has set renderFinished and been joined.
  renderer.join();

  std::string error;
  // Only the song's totalSamples frames are saved, without the spare frames beyond it.
  if (!WriteWavFile(kOutputFile, buffer.get(), totalSamples, &error)) {
    std::fprintf(stderr, "exemusic: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
