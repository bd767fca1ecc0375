// Filling the type table: each node family registers its own types.
#pragma once

#include <cstddef>
#include <cstdint>

#include "node.h"

namespace exemusic {

struct TypeDef {
  int type;
  const char* name;
  int paramWords;
  int minInputs;
  ProcessFn process;
  std::size_t bufferBytes = 0;          // nonzero: the shared init operation allocates it
  const char* (*checkParams)(std::uint32_t) = nullptr;
  void (*reserve)(Engine&, Node&) = nullptr;
  std::size_t (*voiceBytes)(const Engine&, std::uint32_t) = nullptr;
};

void Define(NodeTypeTable& t, const TypeDef& d);
// Marks a type that is named but not built yet; it outputs 0.0.
void DefinePlaceholder(NodeTypeTable& t, int type, const char* name, int paramWords,
                       std::size_t bufferBytes = 0);

// Looks a type up by its name (the first number that carries it); -1 when unknown.
int TypeByName(const char* name);

}  // namespace exemusic
