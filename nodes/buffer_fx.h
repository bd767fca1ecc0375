// BufferFx: records its input into an 8-second buffer and, while a gate is open, replaces
// the output with a manipulated playback of it: tape stop (mode 0), segment repeat (1),
// random grains (2) or reverse (3). Other modes pass the input through. The recording is
// a sample source.
#pragma once

#include "../engine/kernels.h"
#include "../engine/node_types.h"

namespace exemusic {

inline constexpr int kBufferFxType = 49;

std::span<const NodeDescriptor> BufferFxTypes();

inline constexpr int kBufferFxFrames = 352800;  // 8 seconds

// Several fields change role with the mode (see the mode steps in buffer_fx.cpp).
struct BufferFxState {
  Stereo active;         // 1.0 while the gate is open
  Stereo writePosition;  // next frame to record
  Stereo readPosition;   // playback position in frames
  Stereo rate;           // base playback rate
  Stereo blend;          // 0: slowing down, 1: speeding up (tape); live share (grains)
  Stereo amountA;        // deceleration; segment-length factor; repeat-count scale
  Stereo amountB;        // acceleration; speed factor; live-mix scale
  Stereo span;           // played fraction of a segment; how far back grains start
  Stereo beatLength;     // segment unit (left lane); grain-length range (both lanes)
  Stereo counter;        // segment-length multiplier; repeats left of the grain
  Stereo grainLeft;      // frames left in the current repeat
  Stereo sourceLength;
  const Stereo* sourceData;
  Stereo speed;          // playback speed (tape, repeat); grain length (grains)
  Stereo current;        // effect signal of this sample
  Stereo fadeCount;      // 32..0 after a jump
  Stereo fadeFrom;       // value at the last jump
  Stereo wetCount;       // 0..32: wet share × 32
  RandomState grainRandom;
};
EXEMUSIC_STATE_LAYOUT(BufferFxState);
EXEMUSIC_SOURCE_LAYOUT(BufferFxState);

}  // namespace exemusic
