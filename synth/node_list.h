// Every node type the synthesizer knows: the one list of node families.
#pragma once

#include "../engine/node_types.h"

namespace exemusic {

const NodeTypeTable& NodeTypes();
inline const NodeTypeInfo* TypeInfo(int type) { return NodeTypes().Find(type); }
// The first number that carries `name`; -1 when unknown.
inline int TypeByName(const char* name) { return NodeTypes().ByName(name); }

}  // namespace exemusic
