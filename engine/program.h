// Shorter process operations chosen at load from the shape of the patch. Where the graph
// around a node makes part of its general operation needless (a voice's alive flag that
// only repeats its envelope's), the node is built with a specialised operation that gives
// the same outputs, with every side effect in the same order. Each family decides for its
// own types (the descriptor's `specialise`), and its arithmetic stays in its own files;
// this unit only reads the image and keeps the choices.
#pragma once

#include <cstdint>
#include <vector>

#include "format.h"
#include "node.h"

namespace exemusic {

class Engine;

// The image as load sees it: every description that can be built (reachable from the root,
// from the data blocks' owners and, through the voice managers' template inputs, the voice
// templates), and how many inputs of those descriptions name each word.
struct GraphShape {
  const std::vector<std::uint16_t>& image;
  std::uint32_t constantsStart = 0;
  std::vector<std::uint32_t> references;  // by word
  std::vector<std::uint8_t> reached;      // by word: 1 for the head of a buildable description

  bool IsNode(std::uint32_t w) const { return w < constantsStart; }
  int Type(std::uint32_t w) const { return HeadType(image[w]); }
  int Inputs(std::uint32_t w) const { return HeadInputs(image[w]); }
  std::uint32_t Input(std::uint32_t w, int k) const { return image[w + 1 + k]; }
};

// Process operations by word index; null where the type's own operation serves.
struct ProcessPlan {
  std::vector<ProcessFn> byWord;
  ProcessFn For(std::uint32_t word) const { return word < byWord.size() ? byWord[word] : nullptr; }
};

// Fills e.plan from e.image with the type table's choices. Runs before any node is built.
void PlanProcesses(Engine& e);

}  // namespace exemusic
