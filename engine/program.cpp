#include "program.h"

#include "../voices/readers.h"
#include "engine.h"

namespace exemusic {

namespace {

constexpr int kVoiceOutType = 4;
constexpr int kEnvelopeType = 5;
constexpr int kIsActiveType = 27;

struct Shape {
  const Engine& e;
  std::vector<std::uint32_t> references;  // by word: how many inputs of buildable nodes name it
  std::vector<std::uint8_t> reached;      // by word: 1 for the header of a buildable node

  bool IsNode(std::uint32_t w) const { return w < e.header.constantsStart; }
  int Type(std::uint32_t w) const { return e.image[w] & 0x7F; }
  int Inputs(std::uint32_t w) const { return (e.image[w] >> 8) & 0x7F; }
  std::uint32_t Input(std::uint32_t w, int k) const { return e.image[w + 1 + k]; }
};

// Counts the references to every word from the descriptions that can be built: those
// reachable from the root, from the data blocks' owners and, through the voice managers'
// template inputs, the voice templates.
void CountReferences(Shape& s) {
  const Engine& e = s.e;
  const std::uint32_t end = e.header.constantsEnd;
  s.references.assign(end, 0);
  s.reached.assign(end, 0);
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
}

// A VoiceOut whose alive input is an IsActive of its own amplitude envelope, read by
// nothing else: the envelope's flag is read directly. The IsActive would only have found
// the envelope already evaluated in this sample and copied its flag as 1.0 or 0.0.
bool AliveFromEnvelope(const Shape& s, std::uint32_t w) {
  if (s.Type(w) != kVoiceOutType || s.Inputs(w) < 3) return false;
  const std::uint32_t amplitude = s.Input(w, 1);
  const std::uint32_t alive = s.Input(w, 2);
  return s.IsNode(alive) && s.Type(alive) == kIsActiveType && s.Inputs(alive) >= 1 && s.references[alive] == 1 &&
         s.Input(alive, 0) == amplitude && s.IsNode(amplitude) && s.Type(amplitude) == kEnvelopeType;
}

}  // namespace

void PlanProcesses(Engine& e) {
  Shape s{e, {}};
  CountReferences(s);
  e.plan.byWord.assign(e.header.constantsStart, nullptr);
  for (std::uint32_t w = 0; w < e.header.constantsStart; ++w) {
    if (!s.reached[w]) continue;
    if (AliveFromEnvelope(s, w)) e.plan.byWord[w] = ProcessVoiceOutOfEnvelope;
  }
}

}  // namespace exemusic
