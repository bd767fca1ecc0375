// Dynamics: Follower (envelope follower), DcFilter (one-pole, one-zero high-pass) and
// Compressor (feed-forward compressor or downward expander), with the two shared
// routines SmoothCoef and LevelDb.
#pragma once

#include "../engine/node_types.h"

namespace exemusic {

inline constexpr int kFollowerType = 23, kDcFilterType = 34, kCompressorType = 38;

std::span<const NodeDescriptor> DynamicsTypes();

// One-pole coefficient that closes 99 % of a gap in N = max(t, floor) × 5644.796875 × scale
// samples: 1/128 of t is a millisecond (ten with scale 10).
Stereo SmoothCoef(Stereo t, double floor, double scale);
// Level in sixths of an octave (about 1 dB): 0 at magnitude 1.0, about -99.66 for silence.
Stereo LevelDb(Stereo x);

struct FollowerState {
  Stereo active;
  Stereo attackCoef;   // used while the input magnitude is above the follower's value
  Stereo releaseCoef;
};
EXEMUSIC_STATE_LAYOUT(FollowerState);

struct DcFilterState {
  Stereo active;
  Stereo lastInput;  // the previous output, the filter's feedback state, is `out`
};
EXEMUSIC_STATE_LAYOUT(DcFilterState);

struct CompressorState {
  Stereo active;
  Stereo attackCoef;
  Stereo releaseCoef;
  Stereo slope;      // R: output level change per level unit on the side where the gain applies
  Stereo threshold;  // T in level units
  Stereo envelope;   // smoothed detector level; starts at full scale (0)
};
EXEMUSIC_STATE_LAYOUT(CompressorState);

}  // namespace exemusic
