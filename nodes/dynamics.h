// Compressor, DcFilter, Follower: not built yet; registered as placeholders that output 0.0.
#pragma once

#include "../engine/node_types.h"

namespace exemusic {

void RegisterDynamics(NodeTypeTable& t);

}  // namespace exemusic
