#include "arithmetic.h"

#include <array>
#include <cmath>
#include <utility>

#include "../engine/engine.h"
#include "../engine/program.h"

namespace exemusic {

namespace {

// An Add, Subtract, Multiply, Divide or Crossfade becomes a constant once every input is
// one (a drawn random value, a voice's velocity, a gain of constants): its output can no
// longer change, and callers skip constants. Looked at once per control period. A node
// program's step calls its own stepped operation whatever the node's process is: there
// settling would save nothing, and the test is left out.
template <Reach reach>
void SettleOnConstantInputs(const Engine& e, Node& n, int count) {
  if constexpr (reach == kStepped) return;
  if (!e.ControlTick()) return;
  for (int k = 0; k < count; ++k)
    if (n.inputs[k]->process != ProcessConstant) return;
  n.process = ProcessConstant;
}

// Inputs are evaluated and added from the last to the first, onto +0.0 (which turns a
// lone -0.0 into +0.0).
void ProcessSum(Engine& e, Node& n) {
  if (!BeginSample(e, n)) return;
  for (int k = n.inputCount - 1; k >= 0; --k) Eval(e, n, k);
  Stereo sum{0.0, 0.0};
  for (int k = n.inputCount - 1; k >= 0; --k) sum += Peek(n, k);
  n.out = sum;
}

// The same with the input count known when the node is built: both loops unrolled, so a
// channel's mix of sixteen outputs costs no loop counting.
template <int count, Reach reach>
void ProcessSumOf(Engine& e, Node& n) {
  if (!BeginSample<reach>(e, n)) return;
  if constexpr (reach == kPulled) {
#pragma GCC unroll 16
    for (int k = count - 1; k >= 0; --k) Eval(e, n, k);
  }
  Stereo sum{0.0, 0.0};
#pragma GCC unroll 16
  for (int k = count - 1; k >= 0; --k) sum += Peek(n, k);
  n.out = sum;
}

template <int... counts>
constexpr std::array<Operation, sizeof...(counts)> SumsOf(std::integer_sequence<int, counts...>) {
  return {Operation{ProcessSumOf<counts, kPulled>, ProcessSumOf<counts, kStepped>, kAllInputsReversed}...};
}
constexpr auto kSumsByCount = SumsOf(std::make_integer_sequence<int, kMaxInputs + 1>{});

Operation SpecialiseSum(const GraphShape& s, std::uint32_t w) { return kSumsByCount[s.Inputs(w)]; }

template <Reach reach>
void ProcessPan(Engine& e, Node& n) {
  if (!BeginSample<reach>(e, n)) return;
  EvalInputs<reach>(e, n, 2);
  const Stereo a = Peek(n, 0);
  const Stereo position = Peek(n, 1);
  PanState& s = StateOf<PanState>(n);
  if (e.ControlTick()) {
    Stereo p = Max(Min(position, 1.0), 0.0);
    // The left gain comes from the right lane of the position, the right gain from the left.
    s.panGains = Stereo{std::sqrt(1.0 - p.r), std::sqrt(p.l)};
  }
  n.out = a * s.panGains;
}

double DivideLane(double a, double b) { return b != 0.0 ? a / b : 0.0; }

template <Reach reach>
void ProcessDivide(Engine& e, Node& n) {
  if (!BeginSample<reach>(e, n)) return;
  EvalInputs<reach>(e, n, 2);
  const Stereo a = Peek(n, 0);
  const Stereo b = Peek(n, 1);
  n.out = Stereo{DivideLane(a.l, b.l), DivideLane(a.r, b.r)};
  SettleOnConstantInputs<reach>(e, n, 2);
}

template <Reach reach>
void ProcessAdd(Engine& e, Node& n) {
  if (!BeginSample<reach>(e, n)) return;
  EvalInputs<reach>(e, n, 2);
  const Stereo a = Peek(n, 0);
  const Stereo b = Peek(n, 1);
  n.out = b + a;
  SettleOnConstantInputs<reach>(e, n, 2);
}

template <Reach reach>
void ProcessSubtract(Engine& e, Node& n) {
  if (!BeginSample<reach>(e, n)) return;
  EvalInputs<reach>(e, n, 2);
  const Stereo a = Peek(n, 0);
  const Stereo b = Peek(n, 1);
  n.out = a - b;
  SettleOnConstantInputs<reach>(e, n, 2);
}

template <Reach reach>
void ProcessCrossfade(Engine& e, Node& n) {
  if (!BeginSample<reach>(e, n)) return;
  EvalInputs<reach>(e, n, 3);
  const Stereo a = Peek(n, 0);
  const Stereo b = Peek(n, 1);
  const Stereo amount = Peek(n, 2);
  n.out = (b - a) * amount + a;
  SettleOnConstantInputs<reach>(e, n, 3);
}

template <Reach reach>
void ProcessLaneSelect(Engine& e, Node& n) {
  if (!BeginSample<reach>(e, n)) return;
  EvalInputs<reach>(e, n, 1);
  const Stereo a = Peek(n, 0);
  const double lane = Param16(n) == 0 ? a.l : a.r;
  n.out = Stereo{lane, lane};
}

double CompareLane(std::uint16_t mode, double a, double b) {
  bool holds = false;
  switch (mode) {
    case kCompareGreater: holds = a > b; break;
    case kCompareAtLeast: holds = a >= b; break;
    case kCompareEqual: holds = a == b; break;
    case kCompareNotEqual: holds = a != b; break;
    default: holds = false; break;  // modes above 3 never hold
  }
  return holds ? 1.0 : 0.0;
}

template <Reach reach>
void ProcessCompare(Engine& e, Node& n) {
  if (!BeginSample<reach>(e, n)) return;
  EvalInputs<reach>(e, n, 2);
  const Stereo a = Peek(n, 0);
  const Stereo b = Peek(n, 1);
  const std::uint16_t mode = Param16(n);
  n.out = Stereo{CompareLane(mode, a.l, b.l), CompareLane(mode, a.r, b.r)};
}

// Switches a whole sub-graph: input 0 is not evaluated while the condition is false,
// so everything behind it stands still for that sample.
void ProcessConditional(Engine& e, Node& n) {
  if (!BeginSample(e, n)) return;
  const Stereo condition = Eval(e, n, 1);
  if (condition.l >= 0.5 || condition.r >= 0.5) {
    n.out = Eval(e, n, 0);
  } else {
    n.out = Stereo{0.0, 0.0};
  }
}

}  // namespace

void ProcessConstant(Engine&, Node&) {}

namespace {

void ProcessMultiplyNode(Engine& e, Node& n) {
  if (MultiplyInputs(e, n)) SettleOnConstantInputs<kPulled>(e, n, 2);
}

void StepMultiplyNode(Engine&, Node& n) { MultiplyProduct(n); }

}  // namespace

namespace {

constexpr const char* kTwoOperands[] = {"a", "b"};
constexpr TypeNumber kMultiplyNumbers[] = {{kMultiplyType, ProcessMultiplyNode, StepMultiplyNode, 2},
                                           {kMultiplyAltType, ProcessMultiplyNode, StepMultiplyNode, 2}};
constexpr TypeNumber kSumNumbers[] = {{kSumType, ProcessSum}, {kSumAltType, ProcessSum}};
constexpr TypeNumber kPanNumbers[] = {{kPanType, EXEMUSIC_STEPPED(ProcessPan, 2)}};
constexpr const char* kPanRoles[] = {"signal", "position"};
constexpr TypeNumber kDivideNumbers[] = {{kDivideType, EXEMUSIC_STEPPED(ProcessDivide, 2)}};
constexpr const char* kDivideRoles[] = {"dividend", "divisor"};
constexpr TypeNumber kAddNumbers[] = {{kAddType, EXEMUSIC_STEPPED(ProcessAdd, 2)}};
constexpr TypeNumber kSubtractNumbers[] = {{kSubtractType, EXEMUSIC_STEPPED(ProcessSubtract, 2)}};
constexpr TypeNumber kCrossfadeNumbers[] = {{kCrossfadeType, EXEMUSIC_STEPPED(ProcessCrossfade, 3)}};
constexpr const char* kCrossfadeRoles[] = {"a", "b", "amount"};
constexpr TypeNumber kLaneSelectNumbers[] = {{kLaneSelectType, EXEMUSIC_STEPPED(ProcessLaneSelect, 1)}};
constexpr const char* kLaneSelectRoles[] = {"signal"};
constexpr EnumName kLanes[] = {{"left", 0}, {"right", 1}};
constexpr ParamField kLaneSelectFields[] = {{"lane", 0, 16, FieldKind::kEnum, kLanes}};
constexpr TypeNumber kCompareNumbers[] = {{kCompareType, EXEMUSIC_STEPPED(ProcessCompare, 2)}};
constexpr EnumName kCompareModes[] = {
    {"greater", kCompareGreater}, {"atLeast", kCompareAtLeast}, {"equal", kCompareEqual}, {"notEqual", kCompareNotEqual}};
constexpr ParamField kCompareFields[] = {{"mode", 0, 16, FieldKind::kEnum, kCompareModes}};
constexpr TypeNumber kConditionalNumbers[] = {{kConditionalType, ProcessConditional}};
constexpr const char* kConditionalRoles[] = {"signal", "condition"};
constexpr TypeNumber kConstantNumbers[] = {{kConstantType, ProcessConstant}};

constexpr NodeDescriptor kArithmeticTypes[] = {
    {.name = "Multiply", .numbers = kMultiplyNumbers, .minInputs = 2, .roles = kTwoOperands, .becomesConstant = true},
    {.name = "Sum", .numbers = kSumNumbers, .anyInputs = true, .specialise = SpecialiseSum},
    {.name = "Pan", .numbers = kPanNumbers, .minInputs = 2, .roles = kPanRoles},
    {.name = "Divide", .numbers = kDivideNumbers, .minInputs = 2, .roles = kDivideRoles, .becomesConstant = true},
    {.name = "Add", .numbers = kAddNumbers, .minInputs = 2, .roles = kTwoOperands, .becomesConstant = true},
    {.name = "Subtract", .numbers = kSubtractNumbers, .minInputs = 2, .roles = kTwoOperands, .becomesConstant = true},
    {.name = "Crossfade", .numbers = kCrossfadeNumbers, .minInputs = 3, .roles = kCrossfadeRoles, .becomesConstant = true},
    {.name = "LaneSelect", .numbers = kLaneSelectNumbers, .paramWords = 1, .minInputs = 1, .roles = kLaneSelectRoles,
     .fields = kLaneSelectFields},
    {.name = "Compare", .numbers = kCompareNumbers, .paramWords = 1, .minInputs = 2, .roles = kTwoOperands,
     .fields = kCompareFields},
    {.name = "Conditional", .numbers = kConditionalNumbers, .minInputs = 2, .roles = kConditionalRoles},
    {.name = "Constant", .numbers = kConstantNumbers},
};

}  // namespace

std::span<const NodeDescriptor> ArithmeticTypes() { return kArithmeticTypes; }

}  // namespace exemusic
