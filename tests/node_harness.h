// Test helpers for node families: a harness that drives one node directly with input
// values the test sets per sample, and small test signals built from arithmetic nodes.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

#include "engine/engine.h"
#include "synth/node_list.h"
#include "test_util.h"
#include "nodes/arithmetic.h"

namespace exemusic::test {

// One node outside any patch. Its inputs are plain records whose `out` the test writes
// before each Step(); the sample clock starts at 1, a controlTick, as in a song.
class NodeHarness {
 public:
  NodeHarness(int type, int inputs, std::uint16_t param = 0, double tempo = 100.0)
      : engine_(std::make_unique<Engine>(StableOptions())) {
    Engine& e = *engine_;
    // The words live with the engine, so the harness can be moved.
    auto* words = static_cast<std::uint16_t*>(e.BlockAlloc(2 * sizeof(std::uint16_t)));
    words[0] = param;
    e.controllers[0] = Stereo::Both(tempo);
    e.sampleClock = 1;
    const NodeTypeInfo& info = NodeTypes().types[type];
    AttachSynth(e);
    node_ = new (e.BlockAlloc(sizeof(Node))) Node();
    node_->type = type;
    node_->process = info.process;
    node_->init = info.init;
    node_->pinned = 1;
    if (node_->init) node_->init(e, *node_);
    for (int k = 0; k < inputs; ++k) {
      Node* in = new (e.BlockAlloc(sizeof(Node))) Node();
      in->process = [](Engine&, Node&) {};
      in->pinned = 1;
      node_->inputs[k] = in;
    }
    node_->inputCount = inputs;
    node_->params = words;
  }

  Stereo& In(int k) { return node_->inputs[k]->out; }
  void SetIn(int k, double v) { In(k) = Stereo::Both(v); }
  // Evaluates the node at the current sample clock and advances the clock; the node is
  // exact only under the render mode, so call it inside InRenderMode.
  Stereo Step() {
    node_->process(*engine_, *node_);
    ++engine_->sampleClock;
    return node_->out;
  }
  template <class S>
  S& State() { return StateOf<S>(*node_); }
  Node& GetNode() { return *node_; }
  Engine& GetEngine() { return *engine_; }

 private:
  std::unique_ptr<Engine> engine_;
  Node* node_ = nullptr;
};

// ---- test signals from arithmetic nodes (feedback through a node's previous output) ----

// 1, 2, 3, ... : the sample number plus one.
inline Ref Counter(PatchBuilder& b) {
  Ref c = b.Add(kAddType, {});
  b.SetInput(c, 0, c);
  b.SetInput(c, 1, b.Const(1.0f));
  return c;
}
// 1.0 where `counter` >= at, else 0.0.
inline Ref From(PatchBuilder& b, Ref counter, float at) { return b.Add(kCompareType, {counter, b.Const(at)}, {1}); }
// 1.0 on sample `at` only (counting from 0).
inline Ref Impulse(PatchBuilder& b, Ref counter, float at) {
  return b.Add(kCompareType, {counter, b.Const(at + 1.0f)}, {2});
}
// `signal` for the first `samples` samples, then silence.
inline Ref Burst(PatchBuilder& b, Ref signal, float samples) {
  const Ref during = b.Add(kCompareType, {b.Const(samples), Counter(b)}, {0});
  return b.Add(kMultiplyType, {signal, during});
}
// A sawtooth in -0.5..0.5 rising by `step` per sample in each lane.
inline Ref Saw(PatchBuilder& b, Ref step) {
  Ref saw = b.Add(kSubtractType, {});
  Ref next = b.Add(kAddType, {saw, step});
  Ref wrap = b.Add(kCompareType, {next, b.Const(0.5f)}, {1});
  b.SetInput(saw, 0, next);
  b.SetInput(saw, 1, wrap);
  return saw;
}

}  // namespace exemusic::test
