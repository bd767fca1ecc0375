// CycleTable: cuts single cycles out of a sample source (between rising zero crossings
// or at a fixed length), resamples each to one table size, and plays them as a wavetable
// oscillator that scans between neighbouring cycles with an equal-power cross-fade.
#pragma once

#include <cstdint>

#include "../engine/node_types.h"

namespace exemusic {

inline constexpr int kCycleTableType = 56;

std::span<const NodeDescriptor> CycleTableTypes();

struct CycleTableState {
  Stereo active;             // 1.0 once the table is built
  Stereo phase;              // table frames into the current cycle
  Stereo cycleSize;          // table frames per cycle
  Stereo cycleCount;         // cycles built
  Stereo rate;               // table frames per sample
  Stereo unused[6];
  Stereo sourceLength;       // while building: the source; then the table
  const Stereo* sourceData;
};
EXEMUSIC_STATE_LAYOUT(CycleTableState);
EXEMUSIC_SOURCE_LAYOUT(CycleTableState);

// The first index i >= start with i + 1 < length at which frame i is below 0 and frame
// i + 1 above 0 in either lane; -1 when there is none.
std::int64_t FindRise(const Stereo* frames, std::int64_t length, std::int64_t start);

// A table never holds more frames than this (a quarter of a GiB); a build that would
// need more keeps the cycles that fit.
inline constexpr std::int64_t kMaxCycleTableFrames = std::int64_t{1} << 24;

}  // namespace exemusic
