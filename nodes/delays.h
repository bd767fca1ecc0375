// Delay lines: Delay (plain, fully wet) and FeedbackDelay (feedback through a damping
// low-pass, optional ping-pong, dry/wet mix). Both read a 4-second ring through a
// first-order all-pass, so fractional delay times keep their high frequencies.
#pragma once

#include <cstdint>

#include "../engine/node_types.h"

namespace exemusic {

class Engine;

inline constexpr int kDelayType = 32, kFeedbackDelayType = 33;

std::span<const NodeDescriptor> DelaysTypes();

inline constexpr int kDelayRingFrames = 176400;  // 4 seconds

struct DelayState {
  Stereo active;         // never written
  Stereo writePosition;  // ring frame of the next write, per lane
  Stereo readIndex;      // ring frame of the next read, per lane
  Stereo allpassCoef;    // (1 - e) / (1 + e) for the fractional part e of the delay
  Stereo lastRead;
  Stereo lastOut;
  Stereo ringLength;
  // FeedbackDelay only
  Stereo damping;
  Stereo lowpassState;
  Stereo feedback;
  Stereo mix;
};
EXEMUSIC_STATE_LAYOUT(DelayState);

// Places the read behind the write by the delay time of input 1: a note value for
// TempoSamples when parameter bits 0..3 are clear, else a number of samples.
void DelayPosition(Engine& e, Node& n, std::uint16_t param);
// Writes one frame into the ring and advances both ring indexes.
void DelayWrite(Node& n, Stereo value);

}  // namespace exemusic
