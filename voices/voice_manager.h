// VoiceManager: not built yet; registered as placeholders that output 0.0.
#pragma once

#include <cstdint>

#include "../engine/node_types.h"

namespace exemusic {

void RegisterVoiceManager(NodeTypeTable& t);

// Hands a note event of a channel to the first of its voice managers (from the last)
// whose range holds the note; wakes the channel's output stage for every event.
void DeliverNote(Engine& e, int channel, std::uint32_t note, std::int32_t velocity, bool isOn);

}  // namespace exemusic
