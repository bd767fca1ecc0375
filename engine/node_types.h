// What a node type is: its descriptor, written once, next to its process function, by the
// family that implements it. The engine's type table, the validator's rules, the patch
// language's names and fields, the graph view and the test harness all read descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "node.h"

namespace exemusic {

struct GraphShape;

struct EnumName {
  const char* name;
  std::uint32_t value;
};

enum class FieldKind {
  kNumber,     // unsigned integer of `width` bits
  kFlag,       // one bit; written as the bare name
  kEnum,       // a name from `names`, or a number
  kRange,      // low..high: two fields of width/2 bits each, low first
  kPolyphony,  // 64, 32, 16 or 8 voices, stored as the shift code 0..3
  kPattern,    // an arpeggiator pattern, by its name or number
};

// A field packed into a node's parameter value (one 16-bit word, or two read as 32 bits).
struct ParamField {
  const char* name;
  int shift;
  int width;
  FieldKind kind;
  std::span<const EnumName> names = {};
  std::uint32_t defaultValue = 0;  // the field's value when the patch does not write it

  constexpr std::uint32_t Mask() const { return (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u)) << shift; }
  // The field's value inside a parameter value.
  constexpr std::uint32_t Of(std::uint32_t params) const { return (params & Mask()) >> shift; }
  constexpr bool In(std::uint32_t params) const { return (params & Mask()) != 0; }
};

// What an input's raw value means: the map the node puts it through, by which the patch
// language writes and reads the value in units.
enum class InputUnit {
  kNone,
  kStageTime,     // envelope stage: x^3 * 418381.75 + 1 samples
  kCutoff,        // filter cutoff through the exponential map: 0.1 per octave
  kCutoffSquared, // filter cutoff through the quadratic map
  kLevel,         // level scale: 0.75 = 0 dB, 1/128 = a sixth of an octave
  kShelfLevel,    // shelf gain on the level scale, through its square root
  kAmplitude,     // a plain factor: dB become 10^(dB/20)
  kTranspose,     // note / 128, as a frequency ratio
  kFine,          // fine tuning: 1.0 = 1.28 semitones
  kNoteLength,    // a note value from the beat table
  kLfoRate,       // free-running oscillator rate: x^5 * 0.001 cycles per sample
  kLfoSyncRate,   // tempo-synchronised oscillator rate: 0.5 = one cycle per beat
  kFrequency,     // linear frequency: 1.0 = half the sample rate
  kHoldRate,      // sample-and-hold rate through the exponential map, in periods per sample
  kHoldRateSquared,  // sample-and-hold rate through the quadratic map
  kThreshold,     // compressor threshold: 0.75 = full scale, 1/128 per level unit
  kFollowerAttack,     // follower time: 1/128 = 1 ms, at least the follower's floor
  kFollowerRelease,    // the same, ten times longer
  kCompressorAttack,   // compressor time: 1/128 = 1 ms, at least the compressor's floor
  kCompressorRelease,  // the same, ten times longer
};

// The inputs a stepped operation expects evaluated: the first `stepInputs`, from the first;
// or this, every input from the last (a Sum).
inline constexpr int kAllInputsReversed = -1;

// A node's operations. `process` is reached through its callers' Eval: it checks the stamp
// and evaluates its inputs. `step`, when there is one, is the same operation run by a node
// program (engine/program.h) that has evaluated the inputs already (`stepInputs`, in the
// order `process` evaluates them); without one, a program calls `process`.
struct Operation {
  ProcessFn process = nullptr;
  ProcessFn step = nullptr;
  int stepInputs = 0;
};

// One number of a type and the operations it selects (VoiceParam has six).
struct TypeNumber {
  int number;
  ProcessFn process;
  ProcessFn step = nullptr;
  int stepInputs = 0;
};

// The two forms of a process operation written once as `template <Reach reach> void F(...)`,
// which evaluates `inputs` inputs from the first.
#define EXEMUSIC_STEPPED(F, inputs) F<::exemusic::kPulled>, F<::exemusic::kStepped>, inputs

using ParamCheckFn = const char* (*)(std::uint32_t params);

struct NodeDescriptor {
  const char* name;
  std::span<const TypeNumber> numbers;
  int paramWords = 0;                   // 0, 1 or 2 words after the inputs
  int minInputs = 0;                    // inputs the process operation reads
  std::span<const char* const> roles = {};   // input names, by position
  std::span<const ParamField> fields = {};   // parameter fields
  std::span<const InputUnit> units = {};     // input units, by position (past the end: none)
  // For a type whose parameter fields change an input's map: the unit of input `input`
  // under `params`, in place of `units`.
  InputUnit (*unitOf)(int input, std::uint32_t params) = nullptr;
  std::size_t bufferBytes = 0;          // nonzero: the shared init operation allocates it
  // Extra checks of the parameter value for bad input; returns an error text or nullptr.
  ParamCheckFn checkParams = nullptr;
  // A node that starts voices while rendering: reserves at load what they can need.
  void (*reserve)(Engine& e, Node& n) = nullptr;
  // Bytes a voice copy of the node at a word asks for while rendering besides its work
  // buffer (a table built on first use), as far as load can tell; 0 when it cannot.
  std::size_t (*voiceBytes)(const Engine& e, std::uint32_t word) = nullptr;
  bool anyInputs = false;               // takes any number of inputs, by position
  // For a name shared by several numbers: the attribute that picks one, and its values.
  const char* selector = nullptr;
  std::span<const EnumName> selectorValues = {};
  // A shorter process operation for the node at `word`, chosen at load from the shape of
  // the graph around it (engine/program.h); an empty one where the general one serves.
  Operation (*specialise)(const GraphShape& shape, std::uint32_t word) = nullptr;
  // Computes on every call instead of once per sample (no stamp): readers of the voice or
  // the controllers, a channel's level follower, a random value until drawn.
  bool everyCall = false;
  // Its process operation may become ProcessConstant while rendering (a settled product, a
  // drawn random value, a voice's fixed field): a program's call reads it from the node.
  bool becomesConstant = false;
};

// The unit of input `input` of a node of this type with parameter value `params`.
constexpr InputUnit UnitOf(const NodeDescriptor& d, int input, std::uint32_t params) {
  if (d.unitOf) return d.unitOf(input, params);
  return input >= 0 && input < static_cast<int>(d.units.size()) ? d.units[input] : InputUnit::kNone;
}

// ---- the type table the engine builds graphs from ----
inline constexpr int kTypeCount = 71;

struct NodeTypeInfo {
  const char* name = nullptr;     // nullptr: the number is not a node type
  int paramWords = 0;
  int minInputs = 0;
  ProcessFn process = nullptr;
  ProcessFn step = nullptr;
  int stepInputs = 0;
  bool everyCall = false;
  bool becomesConstant = false;
  InitFn init = nullptr;
  std::size_t bufferBytes = 0;
  ParamCheckFn checkParams = nullptr;
  void (*reserve)(Engine& e, Node& n) = nullptr;
  std::size_t (*voiceBytes)(const Engine& e, std::uint32_t word) = nullptr;
  Operation (*specialise)(const GraphShape& shape, std::uint32_t word) = nullptr;
  const NodeDescriptor* descriptor = nullptr;
};

struct NodeTypeTable {
  NodeTypeInfo types[kTypeCount];
  // Enters every number of every descriptor of a family.
  void Add(std::span<const NodeDescriptor> family);
  const NodeTypeInfo* Find(int type) const {
    if (type < 0 || type >= kTypeCount) return nullptr;
    return types[type].process ? &types[type] : nullptr;
  }
  // The first number that carries `name`; -1 when unknown.
  int ByName(const char* name) const;
};

// The init operation every buffered type shares: a zero-filled work buffer of the table's size.
void InitWorkBuffer(Engine& e, Node& n);

}  // namespace exemusic
