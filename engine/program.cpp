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
  e.plan.byWord.assign(e.header.constantsStart, nullptr);
  for (std::uint32_t w = 0; w < e.header.constantsStart; ++w) {
    if (!shape.reached[w]) continue;
    const NodeTypeInfo* info = e.types->Find(shape.Type(w));
    if (info && info->specialise) e.plan.byWord[w] = info->specialise(shape, w);
  }
}

}  // namespace exemusic
