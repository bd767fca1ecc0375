/*
 * Converts between the raw float an input carries and the physical value it means, role by role.
 * Measure runs the engine's own forward mapping for a role in render mode and reports seconds,
 * hertz, decibels, semitones or whole notes. ToRaw goes the other way: it brings the written
 * amount to its dimension's base unit, checks dimension and range, takes a closed-form first guess
 * and refines it with Closest, which walks neighbouring floats through Measure. Meaning formats a
 * Measure result for display, while ParseQuantity and ParseNoteName turn patch text into the
 * Quantity ToRaw consumes.
 */
#include "units.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

#include "engine/kernels.h"
#include "engine/render.h"
#include "nodes/dynamics.h"
#include "nodes/filters.h"
#include "synth/node_list.h"
#include "voices/envelope.h"

namespace exemusic::patchlang {

namespace {

// Per-sample engine values are scaled by this rate; kNyquist, half of it, is the full-scale
// reference of filter cutoffs.
constexpr double kRate = 44100.0;
constexpr double kNyquist = 22050.0;
constexpr double kFineStep = 0.009999997913837433;   // SuperOscillator: fine input to coarse
constexpr double kLfoScale = 0.0010000001639127731;  // Oscillator: cycles per sample at rate 1.0
constexpr double kMinDb = -400.0;                    // what a factor of zero reads as
// About 1.003 dB, so a level step of 6 units is one doubling, about 6.02 dB.
const double kDbPerLevelUnit = 20.0 * std::log10(2.0) / 6.0;  // a sixth of an octave

// Every unit, and the dimension it measures.
enum class Dim { kTime, kFrequency, kLevel, kPitch, kNoteValue };

struct UnitDef {
  const char* name;
  Dim dim;
  double scale;  // to seconds, hertz, decibels, semitones
};

// Scales bring a unit to its dimension's base: 250 ms becomes 0.25 s, 50 ct becomes 0.5 st. Note
// values and note names are absent here; ToRaw handles the units "/" and "note" itself.
const UnitDef kUnits[] = {{"ms", Dim::kTime, 0.001}, {"s", Dim::kTime, 1.0},       {"Hz", Dim::kFrequency, 1.0},
                          {"kHz", Dim::kFrequency, 1000.0}, {"dB", Dim::kLevel, 1.0}, {"st", Dim::kPitch, 1.0},
                          {"ct", Dim::kPitch, 0.01}};

const UnitDef* FindUnit(const std::string& name) {
  for (const UnitDef& u : kUnits)
    if (name == u.name) return &u;
  return nullptr;
}

// Note 69 is 440 Hz and every 12 notes double it: note 81 gives 880 Hz, note 57 gives 220 Hz.
double NoteHz(double note) { return 440.0 * std::pow(2.0, (note - 69.0) / 12.0); }

// The smoothing times of the follower and the compressor: the shortest time each allows,
// and the release's factor of ten.
double SmoothFloor(Role role) {
  return role == Role::kFollowerAttack || role == Role::kFollowerRelease ? kFollowerTimeFloor : kCompressorTimeFloor;
}
double SmoothScale(Role role) {
  return role == Role::kFollowerRelease || role == Role::kCompressorRelease ? 10.0 : 1.0;
}

// The engine's part of a forward map, run as the render thread runs it.
double Rendered(const std::function<double()>& f) {
  double out = 0.0;
  // The engine code a map calls is run as it runs while rendering, so the measured value matches
  // what the render thread computes; the result leaves the lambda through the captured out.
  InRenderMode([&] { out = f(); });
  return out;
}

}  // namespace

double Measure(Role role, float raw) {
  const double v = raw;
  switch (role) {
    case Role::kStageTime:
      // The stage rate is a per-sample step, so its reciprocal is the stage length in samples, and
      // dividing by kRate gives seconds.
      return 1.0 / Rendered([&] { return StageRate(Stereo::Both(v)).l; }) / kRate;
    case Role::kCutoff:
      return Rendered([&] { return MappedCutoff(Stereo::Both(v), 0).l; }) * kNyquist;
    case Role::kCutoffSquared:
      return Rendered([&] { return MappedCutoff(Stereo::Both(v), kMapQuadratic).l; }) * kNyquist;
    case Role::kLevel:
      return 20.0 * std::log10(Rendered([&] { return FastExp2((v - 0.75) * 128.0 / 6.0); }));
    case Role::kShelfLevel:
      return 40.0 * std::log10(Rendered([&] { return FastExp2((v - 0.75) * 0.5 * 128.0 / 6.0); }));
    case Role::kAmplitude:
      return v == 0.0 ? kMinDb : 20.0 * std::log10(std::fabs(v));
    case Role::kTranspose:
      return 12.0 * std::log2(Rendered([&] { return FastExp2(v * 128.0 * k::Twelfth); }));
    case Role::kFine:
      return 12.0 * std::log2(Rendered([&] { return FastExp2((v * kFineStep + 0.0) * 128.0 * k::Twelfth); }));
    case Role::kNoteLength:
      // The samples of one length at tempo 60, divided by the rate and by 4, give the length in
      // whole notes.
      return Rendered([&] { return TempoSamplesLane(v, 60.0); }) / kRate / 4.0;
    case Role::kLfoRate:
      return Rendered([&] {
               double m = v > 0.0 ? v : 0.0;
               return m * m * m * m * m * kLfoScale;
             }) * kRate;
    case Role::kLfoSyncRate:
      return 0.25 / Rendered([&] { return FastExp2((v - 0.5) * 128.0 * k::Twelfth); });
    case Role::kFrequency:
      return v * 0.5 * kRate;
    case Role::kHoldRate:
      return Rendered([&] { return MappedCutoff(Stereo::Both(v), 0).l; }) * kRate;
    case Role::kHoldRateSquared:
      return Rendered([&] { return MappedCutoff(Stereo::Both(v), kMapQuadratic).l; }) * kRate;
    case Role::kThreshold:
      // Level units above 0.75, times 128: raw 0.75 is 0 dB and raw 0.75 + 6/128 is about +6.02
      // dB.
      return Rendered([&] { return (v - 0.75) * 128.0; }) * kDbPerLevelUnit;
    case Role::kFollowerAttack:
    case Role::kFollowerRelease:
    case Role::kCompressorAttack:
    case Role::kCompressorRelease:
      return Rendered([&] { return SmoothSamples(v, SmoothFloor(role), SmoothScale(role)); }) / kRate;
    case Role::kNone:
      break;
  }
  return 0.0;
}

namespace {

// The single nearest `guess` whose forward mapping lands closest to `target`.
float Closest(Role role, double guess, double target) {
  // Starts at the guess and walks at most 4096 floats upward, then at most 4096 downward from the
  // best so far, keeping any float with a smaller error. A direction stops once the error grows;
  // an equal error keeps walking across flat stretches. The result is the best float near the
  // guess, not a global search.
  float best = static_cast<float>(guess);
  double bestErr = std::fabs(Measure(role, best) - target);
  for (float dir : {INFINITY, -INFINITY}) {
    float c = best;
    for (int step = 0; step < 4096; ++step) {
      c = std::nextafter(c, dir);
      double err = std::fabs(Measure(role, c) - target);
      if (err < bestErr) {
        best = c;
        bestErr = err;
      } else if (err > bestErr) {
        break;
      }
    }
  }
  return best;
}

std::string Fmt(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  std::string s = buf;
  // A value a hair below zero reads as zero, not as "-0.0".
  if (s[0] == '-' && s.find_first_of("123456789") == std::string::npos) {
    if (std::strchr(format, '+')) s[0] = '+';
    else s.erase(0, 1);
  }
  return s;
}

// A length in whole notes as "3/16"; the beat table holds nothing finer than 1/128.
std::string Fraction(double whole) {
  // Takes the first denominator from 1 to 384 whose numerator is within 1e-6·den of a whole number
  // of at least 1, then reduces by the gcd: 0.1875 first fits at 16, giving "3/16". A value that
  // fits none, or is too small for a numerator of 1 at 384, prints as a decimal.
  for (int den = 1; den <= 384; ++den) {
    double num = whole * den;
    if (std::fabs(num - std::round(num)) < 1e-6 * den && std::round(num) >= 1) {
      long n = std::lround(num);
      long a = n, b = den;
      while (b) {
        long t = a % b;
        a = b;
        b = t;
      }
      return std::to_string(n / a) + "/" + std::to_string(den / a);
    }
  }
  return Fmt("%.4f", whole);
}

// 1500 Hz prints as "1.50 kHz", 440 Hz as "440.0 Hz".
std::string Hz(double hz) { return hz >= 1000.0 ? Fmt("%.2f kHz", hz / 1000.0) : Fmt("%.1f Hz", hz); }

// Note lengths, synced LFO rates and any other unlisted role fall to kNoteValue; RoleUnits tests
// kNone before calling this.
Dim RoleDim(Role role) {
  switch (role) {
    case Role::kStageTime:
    case Role::kFollowerAttack:
    case Role::kFollowerRelease:
    case Role::kCompressorAttack:
    case Role::kCompressorRelease: return Dim::kTime;
    case Role::kCutoff:
    case Role::kCutoffSquared:
    case Role::kLfoRate:
    case Role::kFrequency:
    case Role::kHoldRate:
    case Role::kHoldRateSquared: return Dim::kFrequency;
    case Role::kLevel:
    case Role::kShelfLevel:
    case Role::kThreshold:
    case Role::kAmplitude: return Dim::kLevel;
    case Role::kTranspose:
    case Role::kFine: return Dim::kPitch;
    default: return Dim::kNoteValue;
  }
}

}  // namespace

// A letter, an optional sharp ('#' or 's') or flat ('b'), then an octave from -1 to 9, with C-1 as
// 0: "A4" is 9 + 12·5 = 69 and "G9" is 127, while "G#9" (128) and "Cb-1" (-1) are refused. Any
// text after the octave digits also refuses the name.
std::optional<int> ParseNoteName(const std::string& text) {
  static const int kSteps[] = {9, 11, 0, 2, 4, 5, 7};  // A B C D E F G
  if (text.size() < 2 || text[0] < 'A' || text[0] > 'G') return std::nullopt;
  int note = kSteps[text[0] - 'A'];
  std::size_t i = 1;
  if (text[i] == '#' || text[i] == 's') ++note, ++i;
  else if (text[i] == 'b') --note, ++i;
  if (i >= text.size()) return std::nullopt;
  char* end = nullptr;
  long octave = std::strtol(text.c_str() + i, &end, 10);
  if (*end || end == text.c_str() + i || octave < -1 || octave > 9) return std::nullopt;
  int n = note + 12 * static_cast<int>(octave + 1);
  if (n < 0 || n > 127) return std::nullopt;
  return n;
}

// Plain numbers with no trailing letters, and hex such as 0x1F whose last digits are letters,
// return nullopt; an unknown trailing unit throws. "3/8" becomes {"/", 0.375} and "250ms" becomes
// {"ms", 250}; a slash with a side atof reads as zero or less throws.
std::optional<Quantity> ParseQuantity(const std::string& text) {
  std::size_t slash = text.find('/');
  if (slash != std::string::npos) {
    double num = std::atof(text.substr(0, slash).c_str()), den = std::atof(text.substr(slash + 1).c_str());
    if (num <= 0 || den <= 0) throw std::invalid_argument("'" + text + "' is not a note value (1/16, 3/8, ...)");
    return Quantity{"/", num / den};
  }
  std::size_t end = text.size();
  while (end > 0 && std::isalpha(static_cast<unsigned char>(text[end - 1]))) --end;
  if (end == text.size() || text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0) return std::nullopt;
  std::string unit = text.substr(end);
  if (!FindUnit(unit))
    throw std::invalid_argument("'" + unit + "' is not a unit (units: ms, s, Hz, kHz, dB, st, ct, note values as 1/16)");
  return Quantity{unit, std::strtod(text.substr(0, end).c_str(), nullptr)};
}

Role InputRole(int type, int input, std::uint32_t params) {
  const NodeTypeInfo* info = TypeInfo(type);
  // Unknown types and types with no descriptor read as kNone, which ToRaw refuses as taking no
  // units.
  return info && info->descriptor ? UnitOf(*info->descriptor, input, params) : Role::kNone;
}

std::string RoleUnits(Role role) {
  if (role == Role::kNone) return "";
  switch (RoleDim(role)) {
    case Dim::kTime: return "ms, s";
    case Dim::kFrequency: return role == Role::kLfoRate ? "Hz" : "Hz, kHz, note names (A4)";
    case Dim::kLevel: return role == Role::kAmplitude ? "dB" : role == Role::kThreshold ? "dB (full scale)" : "dB (level scale)";
    case Dim::kPitch: return "st, ct";
    case Dim::kNoteValue: return "note values (1/16, 3/8)";
  }
  return "";
}

std::optional<float> ToRaw(Role role, const Quantity& q, std::string* error) {
  Dim dim;
  double amount = q.amount;
  // Brings the amount to its dimension's base unit: "/" already holds whole notes, a note number
  // becomes hertz through NoteHz, and other units are scaled by their table entry.
  if (q.unit == "/") {
    dim = Dim::kNoteValue;
  } else if (q.unit == "note") {
    dim = Dim::kFrequency;
    amount = NoteHz(q.amount);
  } else {
    const UnitDef* u = FindUnit(q.unit);
    dim = u->dim;
    amount *= u->scale;
  }
  // A wrong dimension is refused with the units the role does take; a note name is a frequency yet
  // is refused for kLfoRate, matching RoleUnits, which lists only Hz there.
  if (role == Role::kNone || RoleDim(role) != dim || (role == Role::kLfoRate && q.unit == "note")) {
    *error = role == Role::kNone ? "takes no units, only raw numbers" : "takes " + RoleUnits(role);
    return std::nullopt;
  }
  // Sets the error to the allowed range and yields nullopt, so each case below returns it for
  // out-of-range input.
  auto outside = [&](const std::string& range) {
    *error = "is " + range;
    return std::nullopt;
  };
  switch (role) {
    case Role::kStageTime: {
      if (amount < 1.0 / kRate) return outside("at least one sample long (0.0227ms)");
      // The cube root is only a starting point; Closest corrects it against the engine's own stage
      // rate.
      return Closest(role, std::cbrt((amount * kRate - 1.0) / 418381.75), amount);
    }
    case Role::kCutoff:
    case Role::kCutoffSquared: {
      // Cutoffs are a fraction of Nyquist; the plain role guesses one octave per 0.1 of raw, so
      // 22050 Hz guesses 1.0 and about 689 Hz (1/32 of Nyquist) guesses 0.5, and the squared role
      // guesses the fraction's square root.
      double f = amount / kNyquist;
      if (f <= 0.0 || f > kMaxCutoff) return outside("above 0 Hz and at most 21.998 kHz");
      return Closest(role, role == Role::kCutoff ? 1.0 + std::log2(f) / 10.0 : std::sqrt(f), amount);
    }
    case Role::kHoldRate:
    case Role::kHoldRateSquared: {
      // Hold rates take the full sample rate as reference, so the same raw range reaches twice as
      // high as a cutoff.
      double f = amount / kRate;
      if (f <= 0.0 || f > kMaxCutoff) return outside("above 0 Hz and at most 43.997 kHz");
      return Closest(role, role == Role::kHoldRate ? 1.0 + std::log2(f) / 10.0 : std::sqrt(f), amount);
    }
    case Role::kThreshold:
      if (std::fabs(amount) > 300.0) return outside("between -300 and +300 dB");
      return Closest(role, 0.75 + amount / kDbPerLevelUnit / 128.0, amount);
    case Role::kFollowerAttack:
    case Role::kFollowerRelease:
    case Role::kCompressorAttack:
    case Role::kCompressorRelease: {
      // perSecond turns seconds into the smoothing input's value, divided by ten for releases; the
      // shortest allowed time is the role's floor expressed in seconds.
      const double perSecond = kRate / (kSamplesPerTimeUnit * SmoothScale(role));
      const double shortest = SmoothFloor(role) / perSecond;
      if (amount < shortest) return outside("at least " + Fmt("%.4g", shortest * 1000.0) + "ms");
      return Closest(role, amount * perSecond, amount);
    }
    case Role::kLevel:
    case Role::kShelfLevel:
      if (std::fabs(amount) > 300.0) return outside("between -300 and +300 dB");
      // 0 dB guesses 0.75 and every 6.02 dB moves the guess by 6/128, the inverse of Measure's
      // level mapping.
      return Closest(role, 0.75 + amount / 20.0 * std::log2(10.0) * 6.0 / 128.0, amount);
    case Role::kAmplitude:
      if (std::fabs(amount) > 300.0) return outside("between -300 and +300 dB");
      // A plain factor: -6.02 dB guesses 0.5 and 0 dB guesses 1.0; the guess is always positive,
      // though Measure reads a negative factor by its magnitude.
      return Closest(role, std::pow(10.0, amount / 20.0), amount);
    case Role::kTranspose:
      return Closest(role, amount / 128.0, amount);
    case Role::kFine:
      return Closest(role, amount / (kFineStep * 128.0), amount);
    case Role::kLfoRate:
      if (amount <= 0.0) return outside("above 0 Hz");
      // Inverts Measure's fifth power: 1 Hz gives 1/44100/0.001 ≈ 0.0227, whose fifth root is
      // about 0.469.
      return Closest(role, std::pow(amount / kRate / kLfoScale, 0.2), amount);
    case Role::kLfoSyncRate:
      // A quarter-note cycle (0.25) guesses 0.5, and each halving of the length adds 12/128.
      return Closest(role, 0.5 + std::log2(0.25 / amount) * 12.0 / 128.0, amount);
    case Role::kFrequency:
      return Closest(role, amount / (0.5 * kRate), amount);
    case Role::kNoteLength: {
      std::string lengths;
      // Only 33 raws are accepted, entry 0 written as 1/64 and i/32 for i 1..32; the amount must
      // match one's measured length within a relative 1e-6, otherwise the error lists each
      // distinct length once as a reduced fraction.
      for (int i = 0; i <= 32; ++i) {
        // Entry 0 is written as 1/64, which selects it too: a zero would turn a voice
        // manager's glide off.
        float raw = i == 0 ? 1.0f / 64.0f : static_cast<float>(i) / 32.0f;
        double whole = Measure(role, raw);
        if (std::fabs(whole - amount) < 1e-6 * amount) return raw;
        std::string f = Fraction(whole);
        if (lengths.find(" " + f + ",") == std::string::npos) lengths += " " + f + ",";
      }
      // Drops the comma after the last listed length.
      lengths.pop_back();
      return outside("a note value of the beat table:" + lengths);
    }
    case Role::kNone:
      break;
  }
  return std::nullopt;
}

std::string Meaning(Role role, float raw) {
  // Uses the same Measure as ToRaw: times under a second print in milliseconds (0.25 s as "250.0
  // ms"), fine tuning in cents, and note lengths as fractions of a whole note.
  const double m = Measure(role, raw);
  switch (role) {
    case Role::kStageTime:
    case Role::kFollowerAttack:
    case Role::kFollowerRelease:
    case Role::kCompressorAttack:
    case Role::kCompressorRelease: return m < 1.0 ? Fmt("%.1f ms", m * 1000.0) : Fmt("%.3f s", m);
    case Role::kCutoff:
    case Role::kCutoffSquared:
    case Role::kFrequency:
    case Role::kHoldRate:
    case Role::kHoldRateSquared: return Hz(m);
    case Role::kLfoRate: return Fmt("%.3f Hz", m);
    case Role::kLevel:
    case Role::kShelfLevel:
    case Role::kThreshold: return Fmt("%+.1f dB", m);
    case Role::kAmplitude:
      // A zero factor would measure kMinDb, so it is named silent instead; a negative factor keeps
      // its magnitude's decibels and is marked inverted.
      if (raw == 0.0f) return "-inf dB (silent)";
      return Fmt("%+.1f dB", m) + (raw < 0.0f ? ", inverted" : "");
    case Role::kTranspose: return Fmt("%+.2f st", m);
    case Role::kFine: return Fmt("%+.1f ct", m * 100.0);
    case Role::kNoteLength: return Fraction(m) + " note";
    case Role::kLfoSyncRate: return "one cycle per " + Fraction(m) + " note";
    case Role::kNone: break;
  }
  return "";
}

}  // namespace exemusic::patchlang
