// The render loop: the whole song, block by block, into an interleaved float stereo buffer.
#pragma once

#include <cstdint>

#include "engine.h"

namespace exemusic {

// Flush-to-zero, denormals-are-zero, rounding toward zero, all exceptions masked.
inline constexpr std::uint32_t kRenderMode = 0xFFC0;

// Sets the render mode for its lifetime and restores the previous mode (status flags
// cleared) when it ends. Place it in a function of its own, before any floating-point
// work: the compiler assumes the mode does not change inside a function.
class RenderModeGuard {
 public:
  RenderModeGuard();
  ~RenderModeGuard();
  RenderModeGuard(const RenderModeGuard&) = delete;
  RenderModeGuard& operator=(const RenderModeGuard&) = delete;

 private:
  std::uint32_t saved_;
};

// Called between blocks with the frames rendered so far; must be cheap.
using RenderProgressFn = void (*)(void* context, std::uint64_t framesDone, std::uint64_t framesTotal);

// Renders every block of the loaded song into `out` (RenderedFrames(header) float pairs)
// under the render mode, then sets renderFinished (release). Same results on any thread.
void RenderSong(Engine& e, float* out, RenderProgressFn progress = nullptr, void* context = nullptr);

// Block by block, for a player that delivers events of its own between blocks. Under the
// render mode: StartRender once, then for each block DispatchBlock(e, pos) (the score),
// any further deliveries, and RenderBlockSamples. Gives the samples of RenderSong.
void StartRender(Engine& e);
// Renders one block (the sequence's block size) into `out` and flushes the releases.
// With `channelPeaks` (16 entries), raises each to the largest |lane| of that channel's
// output over the block.
void RenderBlockSamples(Engine& e, float* out, float* channelPeaks = nullptr);

// One sample of the root, into its `out`: its node program, or the pulled walk from the
// root where it has none or a profile times the nodes. Does not advance the sample clock.
inline void EvaluateRoot(Engine& e) {
  if (!e.program.empty() && !e.timedProcess) {
    RunProgram(e, e.program.data(), e.program.data() + e.program.size());
  } else {
    e.nodeTable[0]->process(e, *e.nodeTable[0]);
  }
}

// Runs fn(arg) under the render mode; for tests and tools that call kernels or nodes directly.
void RunInRenderMode(void (*fn)(void*), void* arg);
template <class F>
void InRenderMode(F&& f) {
  RunInRenderMode([](void* p) { (*static_cast<F*>(p))(); }, &f);
}

}  // namespace exemusic
