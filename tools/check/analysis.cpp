/*
 * Measures a decoded stereo song over spans of seconds: loudness through libebur128, crest factor,
 * filtered band levels, the loudest short window and left/right correlation. Band measures pass
 * the interleaved samples through a cascade of biquad sections from BandFilter, which starts up to
 * a second early so the filters settle before the span. ReportSections turns section marks into
 * per-section reports. RunQueries reads a query file and prints one labelled value per line.
 */
#include "tools/check/analysis.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/files.h"

namespace exemusic::check {

// The five bands touch end to end, each hi equal to the next lo, covering 20 Hz to 16 kHz.
const Band kBands[5] = {
    {"sub", 20.0, 60.0}, {"bass", 60.0, 250.0}, {"low-mid", 250.0, 2000.0},
    {"presence", 2000.0, 6000.0}, {"air", 6000.0, 16000.0},
};

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kRunIn = 1.0;  // seconds the filters settle before a span
// The four sections of an eighth-order Butterworth slope: steep enough that a strong bass
// an octave away does not read as level below 20 Hz.
constexpr double kButterworthQ[4] = {0.5097955791041592, 0.6013448869350453, 0.8999762231364156, 2.5629154477415055};

// Zero or negative power gives minus infinity, so a silent span ranks below any real level.
double Db(double power) { return power > 0.0 ? 10.0 * std::log10(power) : -HUGE_VAL; }

// One stereo biquad section (direct form I), low-pass or high-pass.
struct Section2 {
  double b0, b1, b2, a1, a2;
  double x1[2] = {0, 0}, x2[2] = {0, 0}, y1[2] = {0, 0}, y2[2] = {0, 0};

  // Coefficients are divided by a0, so Run omits the a0 term; b2 equals b0 for both the low-pass
  // and high-pass shapes.
  Section2(bool highpass, double hz, double q) {
    const double w = 2.0 * kPi * hz / kRate, cw = std::cos(w), alpha = std::sin(w) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    if (highpass) {
      b0 = (1.0 + cw) / 2.0 / a0;
      b1 = -(1.0 + cw) / a0;
    } else {
      b0 = (1.0 - cw) / 2.0 / a0;
      b1 = (1.0 - cw) / a0;
    }
    b2 = b0;
    a1 = -2.0 * cw / a0;
    a2 = (1.0 - alpha) / a0;
  }
  // Each lane keeps its own two-sample input and output history, so the two interleaved channels
  // never leak into each other.
  double Run(int lane, double x) {
    const double y = b0 * x + b1 * x1[lane] + b2 * x2[lane] - a1 * y1[lane] - a2 * y2[lane];
    x2[lane] = x1[lane];
    x1[lane] = x;
    y2[lane] = y1[lane];
    y1[lane] = y;
    return y;
  }
};

// A lo of zero or less adds no high-pass; a hi of zero, or at or above half the rate, adds no
// low-pass. So (0, 0) returns no sections and the signal passes unchanged, while (0, 150) gives
// four low-pass sections.
std::vector<Section2> BandFilter(double lo, double hi) {
  std::vector<Section2> s;
  for (double q : kButterworthQ) {
    if (lo > 0.0) s.emplace_back(true, lo, q);
    if (hi > 0.0 && hi < kRate / 2.0) s.emplace_back(false, hi, q);
  }
  return s;
}

// Sums are not mean-subtracted. If either channel has no energy the result is 1, not a division by
// zero.
double Pearson(double lr, double ll, double rr) { return ll > 0.0 && rr > 0.0 ? lr / std::sqrt(ll * rr) : 1.0; }

}  // namespace

std::size_t Song::Frame(double seconds) const {
  // Zero, negative and NaN seconds all map to frame 0, and times past the end clamp to frames().
  if (!(seconds > 0.0)) return 0;
  return std::min(frames(), static_cast<std::size_t>(std::llround(seconds * kRate)));
}

// A fresh gated-integrated state per call keeps spans independent. An empty or reversed span
// returns minus infinity.
double Song::Loudness(Span s) const {
  const std::size_t a = Frame(s.from), b = Frame(s.to);
  double lufs = -HUGE_VAL;
  ebur128_state* st = ebur128_init(2, static_cast<unsigned long>(kRate), EBUR128_MODE_I);
  if (!st) return lufs;
  if (b > a) {
    ebur128_add_frames_float(st, f_.data() + 2 * a, b - a);
    ebur128_loudness_global(st, &lufs);
  }
  ebur128_destroy(&st);
  return lufs;
}

// Feeds the song in hops of `step` frames and reads the short-term loudness after each hop. A
// final partial hop is dropped.
std::vector<double> Song::ShortTermLoudness(double hop) const {
  std::vector<double> out;
  ebur128_state* st = ebur128_init(2, static_cast<unsigned long>(kRate), EBUR128_MODE_S);
  if (!st) return out;
  const std::size_t step = static_cast<std::size_t>(hop * kRate);
  for (std::size_t i = 0; i + step <= frames(); i += step) {
    ebur128_add_frames_float(st, f_.data() + 2 * i, step);
    double lufs = -HUGE_VAL;
    ebur128_loudness_shortterm(st, &lufs);
    out.push_back(lufs);
  }
  ebur128_destroy(&st);
  return out;
}

// Peak-to-RMS in dB, with power averaged over both channels' samples; a full-scale sine (peak 1,
// mean power 0.5) gives about 3.01 dB.
double Song::Crest(Span s) const {
  const std::size_t a = Frame(s.from), b = Frame(s.to);
  double peak = 0.0, power = 0.0;
  for (std::size_t i = 2 * a; i < 2 * b; ++i) {
    peak = std::max(peak, std::fabs(static_cast<double>(f_[i])));
    power += static_cast<double>(f_[i]) * f_[i];
  }
  if (b <= a || power <= 0.0) return NAN;  // silence has no crest
  return Db(peak * peak) - Db(power / static_cast<double>(2 * (b - a)));
}

// Output begins up to kRunIn seconds before the span, and *first reports how many leading frames
// are settling time. Clamping a to b makes a reversed span yield only run-in.
std::vector<float> Song::Filtered(Span s, double lo, double hi, std::size_t* first) const {
  const std::size_t b = Frame(s.to), a = std::min(Frame(s.from), b);
  const std::size_t start = a > static_cast<std::size_t>(kRunIn * kRate) ? a - static_cast<std::size_t>(kRunIn * kRate) : 0;
  *first = a - start;
  // A new filter per call, so no state carries over from an earlier measurement.
  std::vector<Section2> filter = BandFilter(lo, hi);
  std::vector<float> out(2 * (b - start));
  for (std::size_t i = start; i < b; ++i) {
    for (int lane = 0; lane < 2; ++lane) {
      double x = f_[2 * i + lane];
      for (Section2& f : filter) x = f.Run(lane, x);
      out[2 * (i - start) + lane] = static_cast<float>(x);
    }
  }
  return out;
}

// Mean power over both channels, skipping the settling frames.
double Song::Level(Span s, double lo, double hi) const {
  std::size_t first;
  const std::vector<float> x = Filtered(s, lo, hi, &first);
  double power = 0.0;
  for (std::size_t i = 2 * first; i < x.size(); ++i) power += static_cast<double>(x[i]) * x[i];
  const std::size_t n = x.size() - 2 * first;
  return n ? Db(power / static_cast<double>(n)) : -HUGE_VAL;
}

double Song::MaxLevel(Span s, double lo, double hi) const {
  // Windows of 4410 frames start at the span's first frame; the last may be shorter, and each is
  // averaged over its own length.
  constexpr std::size_t kWindow = 4410;
  std::size_t first;
  const std::vector<float> x = Filtered(s, lo, hi, &first);
  double highest = -HUGE_VAL;
  for (std::size_t w = first; w < x.size() / 2; w += kWindow) {
    const std::size_t end = std::min(x.size() / 2, w + kWindow);
    double power = 0.0;
    for (std::size_t i = 2 * w; i < 2 * end; ++i) power += static_cast<double>(x[i]) * x[i];
    highest = std::max(highest, Db(power / static_cast<double>(2 * (end - w))));
  }
  return highest;
}

// With lo and hi both 0 the correlation covers the full band.
double Song::Correlation(Span s, double lo, double hi) const {
  std::size_t first;
  const std::vector<float> x = Filtered(s, lo, hi, &first);
  double lr = 0.0, ll = 0.0, rr = 0.0;
  for (std::size_t i = first; i < x.size() / 2; ++i) {
    const double l = x[2 * i], r = x[2 * i + 1];
    lr += l * r;
    ll += l * l;
    rr += r * r;
  }
  return Pearson(lr, ll, rr);
}

// Adds the option name in front of the parser's message.
bool ParseSections(const std::string& text, std::vector<Section>* out, std::string* error) {
  std::string why;
  if (ParseSectionMarks(text, out, &why)) return true;
  *error = "--sections: " + why;
  return false;
}

// Fails if the settings file is unreadable or does not parse, and also if it lists no sections.
bool SectionsOfSong(const std::string& folder, std::vector<Section>* out, std::string* error) {
  const std::string file = (std::filesystem::path(folder) / kSongSettingsFile).string();
  std::string text, why;
  if (!ReadWholeFile(file, &text, &why)) {
    *error = file + ": cannot read the settings (" + why + ")";
    return false;
  }
  SongSettings settings;
  if (!ParseSongSettings(text, file, &settings, error)) return false;
  if (settings.sections.empty()) {
    *error = file + ": no section marks (write, for example, 'sections = 0:intro, 19.2:verse'), or give --sections";
    return false;
  }
  *out = settings.sections;
  return true;
}

std::vector<SectionReport> ReportSections(const Song& song, const std::vector<Section>& sections) {
  std::vector<SectionReport> out;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    SectionReport r;
    r.name = sections[i].name;
    // Each section runs until the next one starts, and the last until the song ends.
    r.span = {sections[i].start, i + 1 < sections.size() ? sections[i + 1].start : song.seconds()};
    r.lufs = song.Loudness(r.span);
    r.crest = song.Crest(r.span);
    for (int b = 0; b < 5; ++b) r.band[b] = song.Level(r.span, kBands[b].lo, kBands[b].hi);
    r.correlation = song.Correlation(r.span, 0.0, 0.0);
    // Correlation below 150 Hz only.
    r.correlationLow = song.Correlation(r.span, 0.0, 150.0);
    out.push_back(r);
  }
  return out;
}

bool RunQueries(const Song& song, const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = path + ": cannot open";
    return false;
  }
  std::string line;
  // Numbering counts blank and comment lines too, so errors name the file's real line. The first
  // malformed line stops the run, after earlier results are already printed.
  for (int number = 1; std::getline(in, line); ++number) {
    if (const std::size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string kind, label;
    if (!(words >> kind)) continue;
    double lo = 0.0, hi = 0.0, from = 0.0, to = 0.0;
    const bool banded = kind == "level" || kind == "maxlevel" || kind == "corr";
    bool ok = kind == "lufs" || banded;
    ok = ok && (words >> label);
    if (ok && banded) ok = static_cast<bool>(words >> lo >> hi);
    // A span must have from strictly below to.
    ok = ok && (words >> from >> to) && from < to;
    std::string extra;
    // Any leftover word after the expected fields also counts as malformed.
    if (!ok || (words >> extra)) {
      *error = path + ":" + std::to_string(number) +
               ": expected 'level|maxlevel|corr LABEL LO HI FROM TO' or 'lufs LABEL FROM TO'";
      return false;
    }
    double value;
    if (kind == "lufs") value = song.Loudness({from, to});
    else if (kind == "level") value = song.Level({from, to}, lo, hi);
    else if (kind == "maxlevel") value = song.MaxLevel({from, to}, lo, hi);
    else value = song.Correlation({from, to}, lo, hi);
    // Non-finite values, such as silence in dB, print as -999.
    std::printf("= %s %.3f\n", label.c_str(), std::isfinite(value) ? value : -999.0);
  }
  return true;
}

}  // namespace exemusic::check
