// Signals built from arithmetic nodes alone (feedback through a node's previous output),
// for tests and benchmarks that need a known input without samples or oscillators.
#pragma once

#include "../../nodes/arithmetic.h"
#include "patch_builder.h"

namespace exemusic::signals {

// 1, 2, 3, ... : the sample number plus one.
inline Ref Counter(PatchBuilder& b) {
  Ref c = b.Add(kAddType, {});
  b.SetInput(c, 0, c);
  b.SetInput(c, 1, b.Const(1.0f));
  return c;
}
// 1.0 where `counter` >= at, else 0.0.
inline Ref From(PatchBuilder& b, Ref counter, float at) { return b.Add(kCompareType, {counter, b.Const(at)}, {kCompareAtLeast}); }
// 1.0 on sample `at` only (counting from 0).
inline Ref Impulse(PatchBuilder& b, Ref counter, float at) {
  return b.Add(kCompareType, {counter, b.Const(at + 1.0f)}, {kCompareEqual});
}
// `signal` for the first `samples` samples, then silence.
inline Ref Burst(PatchBuilder& b, Ref signal, float samples) {
  const Ref during = b.Add(kCompareType, {b.Const(samples), Counter(b)}, {kCompareGreater});
  return b.Add(kMultiplyType, {signal, during});
}
// A sawtooth in -0.5..0.5 rising by `step` per sample in each lane.
inline Ref Saw(PatchBuilder& b, Ref step) {
  Ref saw = b.Add(kSubtractType, {});
  Ref next = b.Add(kAddType, {saw, step});
  Ref wrap = b.Add(kCompareType, {next, b.Const(0.5f)}, {kCompareAtLeast});
  b.SetInput(saw, 0, next);
  b.SetInput(saw, 1, wrap);
  return saw;
}

}  // namespace exemusic::signals
