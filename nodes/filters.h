// Biquad (type 9), a cascade of identical second-order sections in transposed direct
// form II; SvFilter (type 43), a cascade of twice-stepped state-variable filters; and
// FrequencyMap, the cutoff mapping they share with SmoothHold.
#pragma once

#include <cstdint>

#include "../engine/node_types.h"

namespace exemusic {

class Engine;

inline constexpr int kBiquadType = 9, kSvFilterType = 43;

std::span<const NodeDescriptor> FiltersTypes();

// The highest cutoff the exponential and quadratic mappings give, in fractions of half
// the sample rate; also the least damping of an SvFilter.
inline constexpr double kMaxCutoff = 0.997650146484375;

inline constexpr std::uint16_t kMapQuadratic = 0x40;
inline constexpr std::uint16_t kMapKeyTrack = 0x80;

// Input value to a cutoff in fractions of half the sample rate: with bit 7 twice the
// current voice's increment (the value is not used), else with bit 6 value squared,
// else ten octaves over 0..1 (1.0 at value 1, each 0.1 an octave).
Stereo FrequencyMap(const Engine& e, Stereo value, std::uint16_t params);
// What a cutoff input's value means under these parameters (none with key tracking).
InputUnit CutoffUnit(std::uint32_t params);
// FrequencyMap without key tracking: the cutoff a value gives on its own.
Stereo MappedCutoff(Stereo value, std::uint16_t params);

inline constexpr int kBiquadSections = 12;
inline constexpr int kSvStages = 8;

struct BiquadState {
  Stereo active;  // never written
  // coefficients, divided by a0 (which keeps its own value)
  Stereo b0, b1, b2, a0, a1, a2;
  // the two registers of each section
  Stereo s1[kBiquadSections];
  Stereo s2[kBiquadSections];
  Stereo computed;  // nonzero once a controlTick has computed the coefficients
};
EXEMUSIC_STATE_LAYOUT(BiquadState);

struct SvFilterState {
  Stereo active;  // never written
  Stereo cutoffCoef;   // g
  Stereo dampingCoef;  // q
  Stereo low[kSvStages];
  Stereo high[kSvStages];
  Stereo band[kSvStages];
};
EXEMUSIC_STATE_LAYOUT(SvFilterState);

}  // namespace exemusic
