// Shorter process operations chosen at load from the shape of the patch. Where the graph
// around a node makes part of its general operation needless (a voice's alive flag that
// only repeats its envelope's), the node is built with a specialised operation that gives
// the same outputs, with every side effect in the same order. The arithmetic stays in the
// node families' own files; this unit only decides who gets which operation.
#pragma once

#include <cstdint>
#include <vector>

#include "node.h"

namespace exemusic {

class Engine;

// Process operations by word index; null where the type's own operation serves.
struct ProcessPlan {
  std::vector<ProcessFn> byWord;
  ProcessFn For(std::uint32_t word) const { return word < byWord.size() ? byWord[word] : nullptr; }
};

// Reads the engine's image (every description reachable from the root, the data blocks
// and the voice templates) and fills e.plan. Runs in LoadSong before any node is built.
void PlanProcesses(Engine& e);

}  // namespace exemusic
