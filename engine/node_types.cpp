/*
 * Builds the engine's type table from family descriptors: each number a descriptor lists gets a
 * copy of the descriptor's shared fields plus that number's own operations.
 */
#include "node_types.h"

#include <cstring>

#include "engine.h"

namespace exemusic {

void NodeTypeTable::Add(std::span<const NodeDescriptor> family) {
  for (const NodeDescriptor& d : family)
    for (const TypeNumber& number : d.numbers) {
      // A number listed again, by any descriptor or later Add call, overwrites the earlier entry.
      NodeTypeInfo& info = types[number.number];
      info.name = d.name;
      info.paramWords = d.paramWords;
      info.minInputs = d.minInputs;
      info.process = number.process;
      info.step = number.step;
      info.stepInputs = number.stepInputs;
      info.everyCall = d.everyCall;
      info.becomesConstant = d.becomesConstant;
      // InitWorkBuffer later reads bufferBytes back from this entry by the node's type.
      info.init = d.bufferBytes ? InitWorkBuffer : nullptr;
      info.bufferBytes = d.bufferBytes;
      info.checkParams = d.checkParams;
      info.reserve = d.reserve;
      info.voiceBytes = d.voiceBytes;
      info.specialise = d.specialise;
      info.descriptor = &d;
    }
}

int NodeTypeTable::ByName(const char* name) const {
  for (int i = 0; i < kTypeCount; ++i)
    if (types[i].name && std::strcmp(types[i].name, name) == 0) return i;
  return -1;
}

void InitWorkBuffer(Engine& e, Node& n) { n.buffer = e.BlockAlloc(e.types->types[n.type].bufferBytes); }

}  // namespace exemusic
