// Test helpers for node families: a harness that drives one node of a loaded patch by
// hand, and small test signals built from arithmetic nodes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/engine.h"
#include "test_util.h"
#include "tools/songkit/signals.h"

namespace exemusic::test {

using FeedFn = std::function<void(std::uint32_t i, Node& node)>;

// One node of a loaded patch whose root is Sum(Mix(), node), evaluated by hand as the
// render loop would: the sample clock starts at 1 (a controlTick) and the tempo stands
// where the render loop stores it. Not validated, so that images the validator rejects
// can still show what the engine does with them. The engine's currentVoice is the
// harness's own Voice, for key tracking without a voice manager.
class NodeHarness {
 public:
  NodeHarness() = default;
  // A node of `type` whose `inputs` inputs are stereo constants of its own, zero until the
  // test writes them (In, SetIn, or a feed).
  NodeHarness(int type, int inputs, std::uint16_t param = 0, double tempo = 100.0);
  // The node `x` of the patch `b` builds, with the inputs the test gave it.
  NodeHarness(PatchBuilder& b, Ref x, double tempo = 100.0);

  Stereo& In(int k) { return node->inputs[k]->out; }
  void SetIn(int k, double v) { In(k) = Stereo::Both(v); }
  // Evaluates the node at the current sample clock and advances the clock; the node is
  // exact only under the render mode, so call it inside InRenderMode.
  Stereo Step();
  // `samples` evaluations under the render mode, their outputs. `feed`, called before each
  // evaluation with the sample's index, may set inputs (write a constant input's `out`).
  std::vector<Stereo> Run(std::uint32_t samples, const FeedFn& feed = {});
  template <class S>
  S& State() { return StateOf<S>(*node); }
  Voice& voice() { return *voice_; }

  std::unique_ptr<Engine> engine;
  Node* node = nullptr;

 private:
  std::unique_ptr<Voice> voice_;  // on the heap: the harness moves, the engine keeps pointing at it
};

// The parameter bits of field `name` of a type holding `value` (a flag: 1), from the type's
// descriptor, so that tests spell parameters by their fields; throws for an unknown field.
std::uint16_t FieldBits(int type, const char* name, std::uint32_t value = 1);

// The test signals of tools/songkit/signals.h, as the family tests name them.
using signals::Burst;
using signals::Counter;
using signals::From;
using signals::Impulse;
using signals::Saw;

}  // namespace exemusic::test
