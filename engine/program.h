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
#include "node_types.h"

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

// Process operations by word index; empty where the type's own operations serve.
struct ProcessPlan {
  std::vector<Operation> byWord;
  ProcessFn For(std::uint32_t word) const { return word < byWord.size() ? byWord[word].process : nullptr; }
};

// Fills e.plan from e.image with the type table's choices. Runs before any node is built.
void PlanProcesses(Engine& e);

// ---- node programs ----
// The pulled evaluation walks the graph from a root on every sample: each node calls its
// inputs, each input checks its stamp. A node program is the same walk written down once at
// load: the nodes in the order the walk first reaches them, each run in its stepped form,
// which finds its inputs evaluated. Where the walk depends on the sample (a Conditional, a
// sleeping ChannelOut, a voice manager's voices) or reaches a node shared beyond the graph,
// the program calls the node's own process, which walks on as before; a node that such a
// call may have reached is called the same way later. Steps do not stamp their nodes: the
// one a later call may reach (or a loop lead back to) is stamped by a step of its own
// before its inputs. Nodes that compute on every call are run at every input that names
// them. Every node thus computes in the same order as in the pulled walk, with the same
// random draws, state changes and values.

// A step of a program as load writes it: the word of its node and the operation; null for
// the process of a node that may become a constant, read from the node when the step runs.
struct WordStep {
  std::uint32_t word;
  ProcessFn run;
};

// The program of the graph below `root`. For a voice template (`voice`), only the voice's
// own nodes are looked into; shared nodes are called. Empty when the options ask for the
// pulled walk (while a profile times the nodes, the renderer pulls without one).
std::vector<WordStep> BuildProgram(const Engine& e, std::uint32_t root, bool voice);

// Runs a node's own process: the step of a node that walks its inputs itself.
void CallProcess(Engine& e, Node& n);

inline void RunProgram(Engine& e, const ProgramStep* step, const ProgramStep* end) {
  for (; step != end; ++step) step->run(e, *step->node);
}

}  // namespace exemusic
