#include "render.h"

#include <xmmintrin.h>

#include "sequence.h"

namespace exemusic {

RenderModeGuard::RenderModeGuard() : saved_(_mm_getcsr()) { _mm_setcsr(kRenderMode); }
RenderModeGuard::~RenderModeGuard() { _mm_setcsr(saved_ & ~0x3Fu); }

namespace {

__attribute__((noinline)) void RenderBlocks(Engine& e, float* out, RenderProgressFn progress,
                                           void* context) {
  const SequenceHeader h = ReadSequenceHeader(e.sequence.data());
  const double tempo = static_cast<double>(h.tempo);
  e.controllers[0] = Stereo{tempo, tempo};
  e.seq.blockSize = h.blockSize;
  ResetDispatch(e);
  const std::uint64_t total = RenderedFrames(h);
  Node* root = e.nodeTable[0];
  std::int32_t pos = 0;
  if (static_cast<std::int32_t>(h.totalSamples) > 0) {
    do {
      DispatchBlock(e, static_cast<std::uint32_t>(pos));
      for (std::uint32_t i = 0; i < h.blockSize; ++i) {
        root->process(e, *root);
        out[0] = static_cast<float>(root->out.l);
        out[1] = static_cast<float>(root->out.r);
        out += 2;
        ++e.sampleClock;
      }
      pos += static_cast<std::int32_t>(h.blockSize);
      e.FlushReleases();
      if (progress) progress(context, static_cast<std::uint32_t>(pos), total);
    } while (pos < static_cast<std::int32_t>(h.totalSamples));
  }
  e.renderFinished.store(1, std::memory_order_release);
}

__attribute__((noinline)) void RunGuarded(void (*fn)(void*), void* arg) {
  RenderModeGuard guard;
  fn(arg);
}

}  // namespace

void StoreSongTempo(Engine& e) {
  const double tempo = static_cast<double>(ReadSequenceHeader(e.sequence.data()).tempo);
  e.controllers[0] = Stereo{tempo, tempo};
}

void RenderFrames(Engine& e, float* out, std::uint32_t frames) {
  Node* root = e.nodeTable[0];
  for (std::uint32_t i = 0; i < frames; ++i) {
    root->process(e, *root);
    out[0] = static_cast<float>(root->out.l);
    out[1] = static_cast<float>(root->out.r);
    out += 2;
    ++e.sampleClock;
  }
  e.FlushReleases();
}

void RunInRenderMode(void (*fn)(void*), void* arg) { RunGuarded(fn, arg); }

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
