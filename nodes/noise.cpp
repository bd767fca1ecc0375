#include "noise.h"

#include "../engine/engine.h"

namespace exemusic {

namespace {

// The economy three-pole pink filter, its constants stored with shortened mantissas.
constexpr double kPole0 = 0.997650146484375;
constexpr double kGain0 = 0.09904599189758301;
constexpr double kPole1 = 0.9629998207092285;
constexpr double kGain1 = 0.29651640355587006;
constexpr double kPole2 = 0.570000171661377;
constexpr double kGain2 = 1.0526914596557617;
constexpr double kDirect = 0.1847999095916748;
// Brings the pink sum back to the range of the white draw.
constexpr double kPinkScale = 0.19999992847442627;

// Inputs: 0 colour (0 white, 1 pink, blends between and beyond), 1 amplitude.
template <Reach reach>
void ProcessNoise(Engine& e, Node& n) {
  if (!BeginSample<reach>(e, n)) return;
  EvalInputs<reach>(e, n, 2);
  const Stereo colour = Peek(n, 0);
  const Stereo amplitude = Peek(n, 1);
  const Stereo w = StereoRandom(e.random);
  Stereo out = w;
  // The poles pause while the colour is +0.0 in both lanes; a -0.0 runs them.
  if (AnyBits(colour)) {
    NoiseState& s = StateOf<NoiseState>(n);
    s.pink0 = s.pink0 * kPole0 + w * kGain0;
    s.pink1 = w * kGain1 + s.pink1 * kPole1;
    s.pink2 = s.pink2 * kPole2 + w * kGain2;
    Stereo p = (((s.pink0 + s.pink1) + s.pink2) + w * kDirect) * kPinkScale;
    p = Max(-1.0, Min(1.0, p));
    out = (p - w) * colour + w;
  }
  n.out = amplitude * out;
}

// Input 0: scale. Draws on every call until its value is nonzero in some bit; the stamp
// is not used. Once drawn it never changes: a constant from then on, which its callers skip.
void ProcessRandomValue(Engine& e, Node& n) {
  if (AnyBits(n.out)) return;
  const Stereo scale = Eval(e, n, 0);
  n.out = StereoRandom(e.random) * scale;
  if (AnyBits(n.out)) n.process = ProcessConstant;
}

}  // namespace

namespace {

constexpr TypeNumber kNoiseNumbers[] = {{kNoiseType, EXEMUSIC_STEPPED(ProcessNoise, 2)}};
constexpr const char* kNoiseRoles[] = {"colour", "amplitude"};
constexpr TypeNumber kRandomValueNumbers[] = {{kRandomValueType, ProcessRandomValue}};
constexpr const char* kRandomValueRoles[] = {"scale"};
constexpr InputUnit kNoiseUnits[] = {InputUnit::kNone, InputUnit::kAmplitude};
constexpr NodeDescriptor kNoiseTypes[] = {
    {.name = "Noise", .numbers = kNoiseNumbers, .minInputs = 2, .roles = kNoiseRoles, .units = kNoiseUnits},
    {.name = "RandomValue", .numbers = kRandomValueNumbers, .minInputs = 1, .roles = kRandomValueRoles, .everyCall = true, .becomesConstant = true},
};

}  // namespace

std::span<const NodeDescriptor> NoiseTypes() { return kNoiseTypes; }

}  // namespace exemusic
