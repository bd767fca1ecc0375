// Dynamics: Follower (envelope follower), DcFilter (one-pole, one-zero high-pass) and
// Compressor (feed-forward compressor or downward expander), with the two shared
// routines SmoothCoef and LevelDb.
#pragma once

#include "../engine/node_types.h"

namespace exemusic {

inline constexpr int kFollowerType = 23, kDcFilterType = 34, kCompressorType = 38;

std::span<const NodeDescriptor> DynamicsTypes();

inline constexpr double kSamplesPerTimeUnit = 5644.796875;  // 1.0 of a time input, in samples
inline constexpr double kFollowerTimeFloor = 0.0010000001639127731;
inline constexpr double kCompressorTimeFloor = 1.0000003385357559e-05;

// N = max(t, floor) × 5644.796875 × scale samples: 1/128 of t is a millisecond (ten with
// scale 10).
inline double SmoothSamples(double t, double floor, double scale) {
  double samples = Max(t, floor) * kSamplesPerTimeUnit;
  if (scale != 1.0) samples = samples * scale;
  return samples;
}
// One-pole coefficient that closes 99 % of a gap in SmoothSamples(t, floor, scale) samples.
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
