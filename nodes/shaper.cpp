#include "shaper.h"

#include <cmath>

#include "../engine/engine.h"
#include "../engine/program.h"

namespace exemusic {

namespace {

constexpr double kMaxAmount = 0.997650146484375;  // keeps modes 0 and 1 finite
constexpr double kMinStep = 1.0000003385357559e-05;  // the quantiser's step is never zero

double CurveLane(int mode, double amount) {
  const double a = Max(amount, 0.0);
  switch (mode) {
    case 0: {
      const double s = std::sqrt(Min(a, kMaxAmount));
      return (s + s) / (1.0 - s);
    }
    case 1: {
      const double limited = Min(a, kMaxAmount);
      return (-limited + -limited) / (1.0 + limited);  // in (-1, 0]
    }
    case 2:
      return a * a + kMinStep;
    case 3:
      return FastExp2(-(a * a * 8.0));  // 1/k = 2^(8a^2) of drive
    case 5:
      return a * 32.0 * k::Pi;
    default:
      return 0.0;
  }
}

double ShapeLane(int mode, double x, double k) {
  switch (mode) {
    case 0:  // passes through (1, 1) and (-1, -1) for every k
      return (k + 1.0) * x / (std::fabs(x) * k + 1.0);
    case 1:  // straight beyond |x| = 1
      return (k + 1.0) * x / (Min(std::fabs(x), 1.0) * k + 1.0);
    case 2:  // nearest step, halves rounded up
      return std::floor(x / k + 0.5) * k;
    case 3:
      if (k < std::fabs(x)) return x > 0.0 ? 1.0 : -1.0;
      return x / k;
    case 5:  // x cos(kx)
      return FastSin(k * x + k::HalfPi) * x;
    default:
      return 0.0;
  }
}

// ShapeLane on both lanes at once for the modes the song's shapers use: the same
// operations in the same order per lane. Other modes go lane by lane.
template <int mode>
[[gnu::always_inline]] inline Stereo Shape(Stereo x, Stereo k) {
  using namespace packed;
  const Lanes one = Both(1.0);
  if constexpr (mode == 0) {
    const Lanes kk = Load(k), xx = Load(x);
    return ToStereo(_mm_div_pd(_mm_mul_pd(_mm_add_pd(kk, one), xx), _mm_add_pd(_mm_mul_pd(Abs(xx), kk), one)));
  } else if constexpr (mode == 2) {
    const Lanes kk = Load(k);
    return ToStereo(_mm_mul_pd(Floor(_mm_add_pd(_mm_div_pd(Load(x), kk), Both(0.5))), kk));
  } else if constexpr (mode == 3) {
    const Lanes kk = Load(k), xx = Load(x);
    const Lanes full = Select(_mm_cmpgt_pd(xx, _mm_setzero_pd()), one, Both(-1.0));
    return ToStereo(Select(_mm_cmplt_pd(kk, Abs(xx)), full, _mm_div_pd(xx, kk)));
  } else {
    return Stereo{ShapeLane(mode, x.l, k.l), ShapeLane(mode, x.r, k.r)};
  }
}

// Inputs: 0 signal, 1 amount (0..1), 2 level (L = 2^((input - 0.75) x 128 / 6)).
// `shape` applies the curve of `mode` to both lanes.
template <Reach reach, class ShapeFn>
[[gnu::always_inline]] inline void ShaperSample(Engine& e, Node& n, int mode, ShapeFn shape) {
  if (!BeginSample<reach>(e, n)) return;
  EvalInputs<reach>(e, n, 3);
  ShaperState& s = StateOf<ShaperState>(n);
  if (e.ControlTick()) {
    const Stereo level = FastExp2((Peek(n, 2) - 0.75) * 128.0 / 6.0);
    s.inGain = Stereo::Both(1.0) / level;
    s.outGain = level;
    const Stereo amount = Peek(n, 1);
    s.curve = Stereo{CurveLane(mode, amount.l), CurveLane(mode, amount.r)};
    s.ready = Stereo::Both(1.0);
  }
  // Before the first controlTick there is no curve: a zero step or a zero drive would
  // divide 0 by 0, and that NaN would poison every filter after it.
  if (!AnyBits(s.ready)) {
    n.out = Stereo{0.0, 0.0};
    return;
  }
  const Stereo x = s.inGain * Peek(n, 0);
  n.out = s.outGain * shape(x, s.curve);
}

template <Reach reach>
void ProcessShaper(Engine& e, Node& n) {
  const int mode = Param16(n);
  ShaperSample<reach>(e, n, mode, [mode](Stereo x, Stereo k) { return Stereo{ShapeLane(mode, x.l, k.l), ShapeLane(mode, x.r, k.r)}; });
}

// The same with the mode known when the node is built.
template <int mode, Reach reach>
void ProcessShaperOf(Engine& e, Node& n) {
  ShaperSample<reach>(e, n, mode, Shape<mode>);
}

template <int mode>
constexpr Operation kShaperOf{ProcessShaperOf<mode, kPulled>, ProcessShaperOf<mode, kStepped>, 3};

Operation SpecialiseShaper(const GraphShape& s, std::uint32_t w) {
  switch (s.image[w + 1 + s.Inputs(w)]) {
    case 0: return kShaperOf<0>;
    case 2: return kShaperOf<2>;
    case 3: return kShaperOf<3>;
    default: return {};
  }
}

}  // namespace

namespace {

constexpr EnumName kShaperModes[] = {{"saturate", 0}, {"expand", 1}, {"quantize", 2}, {"clip", 3}, {"fold", 5}};
constexpr TypeNumber kShaperNumbers[] = {{kShaperType, EXEMUSIC_STEPPED(ProcessShaper, 3)}};
constexpr const char* kShaperRoles[] = {"signal", "amount", "level"};
constexpr ParamField kShaperFields[] = {{"mode", 0, 16, FieldKind::kEnum, kShaperModes}};
constexpr NodeDescriptor kShaperTypes[] = {
    {.name = "Shaper", .numbers = kShaperNumbers, .paramWords = 1, .minInputs = 3, .roles = kShaperRoles, .fields = kShaperFields, .specialise = SpecialiseShaper},
};

}  // namespace

std::span<const NodeDescriptor> ShaperTypes() { return kShaperTypes; }

}  // namespace exemusic
