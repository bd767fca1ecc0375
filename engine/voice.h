// A sounding note of a voice manager. Nodes inside a voice read its fields through the
// engine's current voice.
#pragma once

#include <cstdint>

#include "node.h"
#include "stereo.h"

namespace exemusic {

// Steps of a voice's node program (engine/program.h); a longer template is pulled.
inline constexpr int kMaxVoiceSteps = 48;

struct Voice {
  std::int32_t note = 0;         // 0..127; -1 once released
  Node* root = nullptr;          // root of this voice's instance; null marks a free slot
  std::uint32_t serial = 0;      // voice serial at start; smaller is older
  Stereo baseIncrement;          // cycles per sample before transposition
  Stereo basePitch;              // note / 128
  Stereo increment;              // baseIncrement x transposition, what oscillators track
  Stereo pitch;                  // basePitch + transposition input
  Stereo velocity;               // velocity / 128
  Stereo trigger;                // 1.0 until the first evaluation has finished
  Stereo gate;                   // 1.0 until released
  Stereo spare;                  // never written: 0.0
  Stereo glideFrom;              // legato glide, in note numbers
  Stereo glideTo;
  Stereo glidePitch;
  Stereo glideCount;             // samples since the glide started
  ProgramStep steps[kMaxVoiceSteps];  // the template's program on this voice's nodes
};

}  // namespace exemusic
