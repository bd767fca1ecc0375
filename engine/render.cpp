/*
 * Renders the loaded song block by block under a fixed floating-point mode. Each block, the
 * sequence first delivers its due events, then the root is evaluated once per sample into
 * interleaved stereo floats. RenderSong does the whole song in one call, while StartRender and
 * RenderBlockSamples let a player add deliveries of its own between blocks.
 */
#include "render.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>

#include "sequence.h"

namespace exemusic {

RenderModeGuard::RenderModeGuard() : saved_(_mm_getcsr()) { _mm_setcsr(kRenderMode); }
// Clears the six status flags raised while rendering so they do not carry over into the caller's
// mode.
RenderModeGuard::~RenderModeGuard() { _mm_setcsr(saved_ & ~0x3Fu); }

namespace {

__attribute__((noinline)) void RenderBlocks(Engine& e, float* out, RenderProgressFn progress,
                                           void* context) {
  StartRender(e);
  const SequenceHeader h = ReadSequenceHeader(e.sequence.data());
  const std::uint64_t total = RenderedFrames(h);
  std::int32_t pos = 0;
  // The total is compared as signed, so one that reads as zero or negative renders no block. Only
  // whole blocks are rendered, so the last one may run past the total.
  if (static_cast<std::int32_t>(h.totalSamples) > 0) {
    do {
      DispatchBlock(e, static_cast<std::uint32_t>(pos));
      RenderBlockSamples(e, out, nullptr);
      out += 2 * std::size_t{h.blockSize};
      pos += static_cast<std::int32_t>(h.blockSize);
      if (progress) progress(context, static_cast<std::uint32_t>(pos), total);
    } while (pos < static_cast<std::int32_t>(h.totalSamples));
  }
  // A release store: a thread that reads 1 with acquire also sees the samples written before it.
  e.renderFinished.store(1, std::memory_order_release);
}

__attribute__((noinline)) void RunGuarded(void (*fn)(void*), void* arg) {
  RenderModeGuard guard;
  fn(arg);
}

}  // namespace

void RunInRenderMode(void (*fn)(void*), void* arg) { RunGuarded(fn, arg); }

void StartRender(Engine& e) {
  const SequenceHeader h = ReadSequenceHeader(e.sequence.data());
  const double tempo = static_cast<double>(h.tempo);
  e.controllers[0] = Stereo{tempo, tempo};
  e.seq.blockSize = h.blockSize;
  ResetDispatch(e);
}

void RenderBlockSamples(Engine& e, float* out, float* channelPeaks) {
  Node* root = e.nodeTable[0];
  for (std::uint32_t i = 0; i < e.seq.blockSize; ++i) {
    EvaluateRoot(e);
    out[0] = static_cast<float>(root->out.l);
    out[1] = static_cast<float>(root->out.r);
    out += 2;
    ++e.sampleClock;
    // Peaks are only ever raised, so a caller that wants per-block values resets them itself.
    if (!channelPeaks) continue;
    for (int c = 0; c < kChannels; ++c) {
      const Stereo& v = e.nodeTable[3 * (c + 1)]->out;
      channelPeaks[c] = std::max({channelPeaks[c], std::fabs(static_cast<float>(v.l)), std::fabs(static_cast<float>(v.r))});
    }
  }
  e.FlushReleases();
}

void RenderSong(Engine& e, float* out, RenderProgressFn progress, void* context) {
  e.renderFinished.store(0, std::memory_order_relaxed);
  struct Args {
    Engine& e;
    float* out;
    RenderProgressFn progress;
    void* context;
  } args{e, out, progress, context};
  RunGuarded([](void* p) {
    auto& a = *static_cast<Args*>(p);
    RenderBlocks(a.e, a.out, a.progress, a.context);
  }, &args);
}

}  // namespace exemusic
