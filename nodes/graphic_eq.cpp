#include "graphic_eq.h"

#include <array>

#include "../engine/engine.h"

namespace exemusic {

namespace {

// Normalised 0 dB-peak band-passes at 44100 Hz, from 16000 Hz down to 31.25 Hz:
// y = b (x - x2) + c y1 - a y2. Stored as singles; the values are part of the sound.
struct BandCoefs {
  float a, b, c;
};
constexpr BandCoefs kBands[kEqBands] = {
    {0.24198103f, 0.37900925f, -0.8084507f},   // 16000 Hz
    {0.4485836f, 0.2757082f, 0.605175f},       // 8000 Hz
    {0.66840553f, 0.16579723f, 1.4047184f},    // 4000 Hz
    {0.81751347f, 0.09124315f, 1.7442226f},    // 2000 Hz
    {0.90416336f, 0.04791844f, 1.8848686f},    // 1000 Hz
    {0.9508743f, 0.024562567f, 1.9459267f},    // 500 Hz
    {0.9751282f, 0.012435943f, 1.973875f},     // 250 Hz
    {0.98748493f, 0.006257117f, 1.9871693f},   // 125 Hz
    {0.9937725f, 0.0031133816f, 1.9936943f},   // 62.5 Hz
    {0.9968815f, 0.0015591215f, 1.9968624f},   // 31.25 Hz
};

constexpr double kInputScale = 0.75;

// The singles widened (exactly) to doubles in both lanes once, not in every sample.
struct BandTaps {
  Stereo a, b, c;
};
constexpr std::array<BandTaps, kEqBands> kTaps = [] {
  std::array<BandTaps, kEqBands> taps{};
  for (int j = 0; j < kEqBands; ++j)
    taps[j] = {Stereo::Both(kBands[j].a), Stereo::Both(kBands[j].b), Stereo::Both(kBands[j].c)};
  return taps;
}();

template <Reach reach>
void ProcessGraphicEq(Engine& e, Node& n) {
  if (!BeginSample<reach>(e, n)) return;
  EvalInputs<reach>(e, n, kEqBands + 1);
  GraphicEqState& s = StateOf<GraphicEqState>(n);
  if (e.ControlTick()) {
    // 0.75 is unity; each 1/128 is a sixth of an octave of amplitude.
    for (int k = kEqBands; k >= 1; --k) s.bandGain[k - 1] = FastExp2((Peek(n, k) - 0.75) * 128.0 / 6.0);
  }
  EqBandState* bands = static_cast<EqBandState*>(n.buffer);
  const Stereo x = Peek(n, 0) * kInputScale;
  Stereo out{0.0, 0.0};
  for (int j = 0; j < kEqBands; ++j) {
    const Stereo a = kTaps[j].a, b = kTaps[j].b, c = kTaps[j].c;
    EqBandState& band = bands[j];
    const Stereo y = ((x - band.x2) * b + band.y1 * c) - band.y2 * a;
    band.x2 = band.x1;
    band.x1 = x;
    band.y2 = band.y1;
    band.y1 = y;
    out = y * s.bandGain[kEqBands - 1 - j] + out;
  }
  n.out = out;
}

}  // namespace

namespace {

constexpr TypeNumber kGraphicEqNumbers[] = {{kGraphicEqType, EXEMUSIC_STEPPED(ProcessGraphicEq, kEqBands + 1)}};
constexpr const char* kGraphicEqRoles[] = {"signal", "band31", "band62", "band125", "band250", "band500", "band1k", "band2k", "band4k", "band8k", "band16k"};
constexpr InputUnit kGraphicEqUnits[] = {InputUnit::kNone,  InputUnit::kLevel, InputUnit::kLevel, InputUnit::kLevel,
                                         InputUnit::kLevel, InputUnit::kLevel, InputUnit::kLevel, InputUnit::kLevel,
                                         InputUnit::kLevel, InputUnit::kLevel, InputUnit::kLevel};
constexpr NodeDescriptor kGraphicEqTypes[] = {
    {.name = "GraphicEq", .numbers = kGraphicEqNumbers, .minInputs = kEqBands + 1, .roles = kGraphicEqRoles, .units = kGraphicEqUnits, .bufferBytes = 314880},
};

}  // namespace

std::span<const NodeDescriptor> GraphicEqTypes() { return kGraphicEqTypes; }

}  // namespace exemusic
