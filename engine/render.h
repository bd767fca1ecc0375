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

// Rendering without the score, for hosts that deliver their own events (a plugin, a live
// player). StoreSongTempo puts the sequence's tempo into the controller table, as the
// render loop does at its start; RenderFrames renders `frames` samples from where the
// sample clock stands and then returns released memory. Events go in between calls
// (DeliverNote, SetController, the tempo entry), at a call that starts on a multiple of 16
// samples, so that they meet a controlTick. Call both in the render mode.
void StoreSongTempo(Engine& e);
void RenderFrames(Engine& e, float* out, std::uint32_t frames);

// Runs fn(arg) under the render mode; for tests and tools that call kernels or nodes directly.
void RunInRenderMode(void (*fn)(void*), void* arg);
template <class F>
void InRenderMode(F&& f) {
  RunInRenderMode([](void* p) { (*static_cast<F*>(p))(); }, &f);
}

}  // namespace exemusic
