// GraphicEq: ten octave band-passes in parallel, 31.25 Hz to 16000 Hz, each with its own
// gain input; the coefficients are a fixed table.
#pragma once

#include "../engine/node_types.h"

namespace exemusic {

inline constexpr int kGraphicEqType = 37;

std::span<const NodeDescriptor> GraphicEqTypes();

inline constexpr int kEqBands = 10;

struct GraphicEqState {
  Stereo active;
  Stereo bandGain[kEqBands];  // linear gain of input k at bandGain[k - 1]; input 1 is 31.25 Hz
};
EXEMUSIC_STATE_LAYOUT(GraphicEqState);

// Filter memory of one band, kept in the work buffer; band 0 is 16000 Hz.
struct EqBandState {
  Stereo x1, x2;  // previous two filter inputs
  Stereo y1, y2;  // previous two band outputs
};

}  // namespace exemusic
