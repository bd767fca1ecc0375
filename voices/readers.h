// ChannelOut, Controller, IsActive, VoiceOut, VoiceParam: not built yet; registered as placeholders that output 0.0.
#pragma once

#include "../engine/node_types.h"

namespace exemusic {

void RegisterReaders(NodeTypeTable& t);

}  // namespace exemusic
