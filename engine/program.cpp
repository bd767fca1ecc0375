#include "program.h"

#include "engine.h"

namespace exemusic {

namespace {

GraphShape ReadShape(const Engine& e) {
  const std::uint32_t end = e.header.constantsEnd;
  GraphShape s{e.image, e.header.constantsStart, std::vector<std::uint32_t>(end, 0), std::vector<std::uint8_t>(end, 0)};
  std::vector<std::uint32_t> pending{0};
  std::uint32_t pos = end + 1 + kPatternWords * e.image[end];
  const std::uint32_t blocks = e.image[pos++];
  for (std::uint32_t b = 0; b < blocks; ++b) {
    pending.push_back(e.image[pos]);
    pos += 2 + (e.image[pos + 1] + 1u) / 2;
  }
  while (!pending.empty()) {
    const std::uint32_t w = pending.back();
    pending.pop_back();
    if (!s.IsNode(w) || s.reached[w]) continue;
    s.reached[w] = 1;
    for (int k = 0; k < s.Inputs(w); ++k) {
      const std::uint32_t in = s.Input(w, k);
      ++s.references[in];
      pending.push_back(in);
    }
  }
  return s;
}

}  // namespace

void PlanProcesses(Engine& e) {
  const GraphShape shape = ReadShape(e);
  e.plan.byWord.assign(e.header.constantsStart, Operation{});
  for (std::uint32_t w = 0; w < e.header.constantsStart; ++w) {
    if (!shape.reached[w]) continue;
    const NodeTypeInfo* info = e.types->Find(shape.Type(w));
    if (info && info->specialise) e.plan.byWord[w] = info->specialise(shape, w);
  }
}

void CallProcess(Engine& e, Node& n) { n.process(e, n); }

namespace {

// Steps leave the stamp alone. A node that a call may reach later in the sample, or whose
// inputs lead back to it through a call (a loop), is stamped by this step before its
// inputs' steps: the call finds it evaluated, as the pulled walk would.
void StampNode(Engine& e, Node& n) { n.stamp = e.sampleClock; }

class ProgramWriter {
 public:
  ProgramWriter(const Engine& e, bool voice) : e_(e), voice_(voice) {}

  std::vector<WordStep> Write(std::uint32_t root) {
    stampFirst_.assign(e_.header.constantsStart, 0);
    for (int pass = 0; pass < 2; ++pass) {
      seen_.assign(e_.header.constantsStart, Seen::kNot);
      steps_.clear();
      stampsFound_ = false;
      Visit(root);
      // The walk is the same on the second pass; it now stamps the nodes a call may reach.
      if (!stampsFound_) break;
    }
    return std::move(steps_);
  }

 private:
  enum class Seen : std::uint8_t {
    kNot,      // not reached yet
    kWalking,  // its inputs are being walked
    kDone,     // evaluated by an earlier step in every sample
    kMaybe,    // an earlier step that walks its own inputs may have reached it
  };

  bool IsConstant(std::uint32_t w) const {
    return w >= e_.header.constantsStart || HeadType(e_.image[w]) == kConstantType;
  }
  // A voice's program leaves the nodes it shares with the song and other voices to their
  // own process: whether they are evaluated yet depends on who reached them first.
  bool Shared(std::uint32_t w) const { return voice_ && HeadLoadTime(e_.image[w]); }
  Operation OperationAt(std::uint32_t w) const {
    if (w < e_.plan.byWord.size() && e_.plan.byWord[w].process) return e_.plan.byWord[w];
    const NodeTypeInfo& info = e_.types->types[HeadType(e_.image[w])];
    return {info.process, info.step, info.stepInputs};
  }
  std::uint32_t Input(std::uint32_t w, int k) const { return e_.image[w + 1 + k]; }

  // A step that runs the node's own process, which walks on from it.
  void Call(std::uint32_t w) {
    const bool stable = !e_.types->types[HeadType(e_.image[w])].becomesConstant;
    steps_.push_back({w, stable ? OperationAt(w).process : nullptr});
  }

  // Everything below `w` that a call of w may evaluate.
  void MarkReachable(std::uint32_t w) {
    std::vector<std::uint32_t> pending;
    for (int k = 0; k < HeadInputs(e_.image[w]); ++k) pending.push_back(Input(w, k));
    while (!pending.empty()) {
      const std::uint32_t x = pending.back();
      pending.pop_back();
      if (IsConstant(x)) continue;
      if ((seen_[x] == Seen::kWalking || seen_[x] == Seen::kDone) && !stampFirst_[x] && !Shared(x)) {
        stampFirst_[x] = 1;
        stampsFound_ = true;
      }
      if (seen_[x] != Seen::kNot) continue;
      seen_[x] = Seen::kMaybe;
      for (int k = 0; k < HeadInputs(e_.image[x]); ++k) pending.push_back(Input(x, k));
    }
  }

  // A node that computes at every input that names it.
  void VisitEveryCall(std::uint32_t w) {
    const Operation op = OperationAt(w);
    if (op.step && op.stepInputs == 0) {
      steps_.push_back({w, op.step});
    } else {
      Call(w);
      MarkReachable(w);
    }
  }

  // How Visit goes on from a node: not at all, or through its inputs (a stepInputs value).
  static constexpr int kNoWalk = -100;

  // Everything Visit does at a node before its inputs: a call or a step where no walk of
  // its inputs is due. Out of line, with Finish: the walk recurses once per node along a
  // chain of inputs, so Visit keeps a small frame.
  [[gnu::noinline]] int Begin(std::uint32_t w) {
    if (Shared(w)) {
      Call(w);
      return kNoWalk;
    }
    if (e_.types->types[HeadType(e_.image[w])].everyCall) {
      VisitEveryCall(w);
      return kNoWalk;
    }
    switch (seen_[w]) {
      case Seen::kDone:
      case Seen::kWalking: return kNoWalk;  // its stamp answers: this sample's value, or (a loop) the last one
      case Seen::kMaybe:
        Call(w);
        seen_[w] = Seen::kDone;
        return kNoWalk;
      case Seen::kNot: break;
    }
    const Operation op = OperationAt(w);
    if (!op.step) {
      seen_[w] = Seen::kDone;
      Call(w);
      MarkReachable(w);
      return kNoWalk;
    }
    seen_[w] = Seen::kWalking;
    if (stampFirst_[w]) steps_.push_back({w, StampNode});
    return op.stepInputs;
  }

  [[gnu::noinline]] void Finish(std::uint32_t w) {
    steps_.push_back({w, OperationAt(w).step});
    seen_[w] = Seen::kDone;
  }

  void Visit(std::uint32_t w) {
    if (IsConstant(w)) return;  // callers skip constants
    const int walk = Begin(w);
    if (walk == kNoWalk) return;
    const int inputs = HeadInputs(e_.image[w]);
    if (walk == kAllInputsReversed) {
      for (int k = inputs - 1; k >= 0; --k) Visit(Input(w, k));
    } else {
      for (int k = 0; k < walk && k < inputs; ++k) Visit(Input(w, k));
    }
    Finish(w);
  }

  const Engine& e_;
  const bool voice_;
  std::vector<Seen> seen_;
  std::vector<std::uint8_t> stampFirst_;
  bool stampsFound_ = false;
  std::vector<WordStep> steps_;
};

}  // namespace

std::vector<WordStep> BuildProgram(const Engine& e, std::uint32_t root, bool voice) {
  if (e.options.pulledWalk || root >= e.header.constantsStart) return {};
  return ProgramWriter(e, voice).Write(root);
}

}  // namespace exemusic
