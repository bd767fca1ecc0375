// The node record, its type table entry and the helpers every node family uses to read
// its inputs, parameters and state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "format.h"
#include "stereo.h"

namespace exemusic {

class Engine;
struct Node;

using ProcessFn = void (*)(Engine&, Node&);
using InitFn = void (*)(Engine&, Node&);

inline constexpr int kMaxInputs = 16;
inline constexpr int kStateSlots = 33;
inline constexpr int kSourceLengthSlot = 11;
inline constexpr int kSourceDataSlot = 12;

// One record size for every type, 16-byte aligned so that `out` and each state value
// are aligned pairs of doubles. The fields every evaluation touches come first, with the
// first inputs, so that a small node's work stays in one or two cache lines; the fields
// only building and releasing use come last.
struct alignas(16) Node {
  Stereo out;
  ProcessFn process = nullptr;
  std::uint32_t stamp = 0;        // sample clock of the last evaluation; 0 when new
  std::int16_t inputCount = 0;    // for a constant: 1 mono, 2 stereo
  std::uint16_t constantInputs = 0;  // bit k: input k is a constant, which evaluation skips
  const std::uint16_t* params = nullptr;  // first word after the input words
  Node* inputs[kMaxInputs] = {};
  void* buffer = nullptr;         // work buffer from the init operation; released with the node
  Stereo state[kStateSlots];      // state[0] is `active`; each family overlays its own struct
  InitFn init = nullptr;
  const std::uint8_t* dataBlock = nullptr;
  std::uint32_t wordIndex = 0;
  std::int32_t pinned = 0;        // 1: load-time, constant, or already released
  std::int32_t type = 0;
};

// ---- state overlays ----
// A family describes its state as a plain struct laid over `state`; `active` is always
// first, and sample sources keep `sourceLength` in slot 11 and `sourceData` at slot 12.
template <class S>
S& StateOf(Node& n) {
  static_assert(sizeof(S) <= sizeof(Node::state), "state does not fit the node record");
  static_assert(std::is_trivially_copyable_v<S> && std::is_standard_layout_v<S>);
  static_assert(alignof(S) <= 16);
  return *std::launder(reinterpret_cast<S*>(n.state));
}

#define EXEMUSIC_STATE_LAYOUT(S)                                                        \
  static_assert(offsetof(S, active) == 0, #S ": active must be the first state value"); \
  static_assert(sizeof(S) <= sizeof(::exemusic::Node::state), #S ": state too large")

#define EXEMUSIC_SOURCE_LAYOUT(S)                                                        \
  static_assert(offsetof(S, sourceLength) == ::exemusic::kSourceLengthSlot * 16,         \
                #S ": sourceLength must sit in state slot 11");                          \
  static_assert(offsetof(S, sourceData) == ::exemusic::kSourceDataSlot * 16,             \
                #S ": sourceData must sit at state slot 12")

inline Stereo& Active(Node& n) { return n.state[0]; }

// Sample-source fields, readable on any node whatever its type.
inline Stereo& SourceLength(Node& n) { return n.state[kSourceLengthSlot]; }
inline const Stereo*& SourceData(Node& n) {
  return *std::launder(reinterpret_cast<const Stereo**>(&n.state[kSourceDataSlot]));
}

// A constant's process operation does nothing; inputs skip the call.
void ProcessConstant(Engine& e, Node& n);

// ---- inputs ----
// How a process operation is reached. kPulled: through its caller's Eval; it checks its
// stamp and evaluates its own inputs. kStepped: as a step of a node program
// (engine/program.h), which has evaluated the inputs already, in the order the pulled
// operation evaluates them; the operation only does its arithmetic.
enum Reach { kPulled, kStepped };

// One step of a node program: an operation and the node it runs on.
struct ProgramStep {
  ProcessFn run;
  Node* node;
};

// Evaluates input k (pull protocol) and returns its output.
inline const Stereo& Eval(Engine& e, Node& n, int k) {
  Node& in = *n.inputs[k];
  // A constant known at build time is skipped without touching its record. One that an
  // input became while rendering (a settled product, a fixed voice reader) is called: its
  // operation does nothing, and the few such calls cost less than a test on every input.
  if (!((n.constantInputs >> k) & 1u)) in.process(e, in);
  return in.out;
}
// Evaluates inputs 0..count-1 in order. Read them afterwards with Peek: a value is taken
// only once every input has been evaluated, since a later input may call an earlier one
// again (controllers, voice readers and random values compute on every call).
inline void EvalInputs(Engine& e, Node& n, int count) {
  // Callers pass a constant count: unrolled, each input costs a load, a compare and a call.
#pragma GCC unroll 16
  for (int k = 0; k < count; ++k) Eval(e, n, k);
}
template <Reach reach>
inline void EvalInputs(Engine& e, Node& n, int count) {
  if constexpr (reach == kPulled) EvalInputs(e, n, count);
}
// Reads input k's current output without evaluating it.
inline const Stereo& Peek(const Node& n, int k) { return n.inputs[k]->out; }

inline std::uint16_t Param16(const Node& n) { return n.params[0]; }
inline std::uint32_t Param32(const Node& n) {
  return Words32(n.params[0], n.params[1]);
}

// The one type the engine itself knows: the constants of the constant regions.
inline constexpr int kConstantType = 64;

}  // namespace exemusic
