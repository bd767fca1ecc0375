// The nodes that read state around the graph: ChannelOut (a channel's output stage,
// asleep while silent), VoiceOut (a voice's output stage and alive flag), IsActive,
// Controller and the VoiceParam readers of the current voice.
#pragma once

#include "../engine/node_types.h"

namespace exemusic {

struct ChannelOutState {
  Stereo active;
  Stereo awake;  // lane mask: set while that lane's level is above the silence threshold
  Stereo level;  // smoothed absolute output
};
EXEMUSIC_STATE_LAYOUT(ChannelOutState);

inline constexpr int kChannelOutType = 1, kVoiceOutType = 4, kIsActiveType = 27, kControllerType = 29;
// VoiceParam: one number per voice field it reads.
inline constexpr int kIncrementParamType = 65, kPitchParamType = 66, kVelocityParamType = 67,
                     kTriggerParamType = 68, kGateParamType = 69, kSpareParamType = 70;

std::span<const NodeDescriptor> ReadersTypes();

// A VoiceOut whose alive input is an IsActive of its amplitude envelope, read by nothing
// else: the alive flag comes straight from the envelope (chosen at load).
template <Reach reach>
void ProcessVoiceOutOfEnvelope(Engine& e, Node& n);
extern template void ProcessVoiceOutOfEnvelope<kPulled>(Engine& e, Node& n);

// Rejects a Controller parameter word beyond channel 15, controller 127.
const char* CheckControllerParams(std::uint32_t params);

}  // namespace exemusic
