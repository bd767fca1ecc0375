// exemusic-check: measures a rendered song against the bars a finished song must meet:
// no NaN or infinity, sample peak, integrated loudness (EBU R 128), DC offset, and no
// silence longer than allowed. Prints a table and exits 1 when a bar is missed.
// Given section marks (--sections, or a song folder's settings) it reports each section (loudness, crest factor, band levels,
// correlation) and can draw the song over time; given a query file it prints the measures
// a song's own checks ask for.
#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/song_files.h"
#include "tools/check/analysis.h"
#include "tools/check/picture.h"

namespace {

// Correlation of the two lanes: +1 is mono, 0 wide, below 0 partly cancels when the
// lanes are summed to mono (a phone, a club's mono system). Over the whole song, and the
// lowest of the 2-second windows that are not near silence.
struct Correlation {
  // Both start at 1, as for mono, so a song with no loud enough window reports no dip.
  double whole = 1.0;
  double lowest = 1.0;
  double lowestAt = 0.0;  // seconds
};

// The energy-normalised product of the two lanes: identical lanes give +1 and opposite lanes give
// -1; if either lane has no energy the result is 1.
double Pearson(double lr, double ll, double rr) { return ll > 0.0 && rr > 0.0 ? lr / std::sqrt(ll * rr) : 1.0; }

// The song is cut into 2-second windows (88200 frames), and the last window may be shorter. Every
// window, quiet ones included, adds to the sums for the whole song, but only windows loud enough
// are considered for the lowest.
Correlation LaneCorrelation(const std::vector<float>& f) {
  constexpr std::size_t kWindow = 2 * 44100;
  constexpr double kQuiet = 1e-5;  // mean square of a window at -50 dBFS
  Correlation c;
  double lr = 0.0, ll = 0.0, rr = 0.0;
  const std::size_t n = f.size() / 2;
  for (std::size_t start = 0; start < n; start += kWindow) {
    double wlr = 0.0, wll = 0.0, wrr = 0.0;
    const std::size_t end = std::min(n, start + kWindow);
    for (std::size_t i = start; i < end; ++i) {
      const double l = f[2 * i], r = f[2 * i + 1];
      wlr += l * r;
      wll += l * l;
      wrr += r * r;
    }
    lr += wlr;
    ll += wll;
    rr += wrr;
    // The mean square of the window over both lanes and its own length, so a short last window is
    // judged on the same scale as a full one.
    if ((wll + wrr) / (2.0 * static_cast<double>(end - start)) < kQuiet) continue;
    const double w = Pearson(wlr, wll, wrr);
    if (w < c.lowest) {
      c.lowest = w;
      // The window's first frame as seconds: the third window starts at frame 176400, which is 4
      // s.
      c.lowestAt = static_cast<double>(start) / 44100.0;
    }
  }
  c.whole = Pearson(lr, ll, rr);
  return c;
}

// The limits main checks against; the bar texts printed in the table are separate literals and do
// not change when these fields change.
struct Bars {
  double maxPeak = 0.9;
  double minLufs = -16.0, maxLufs = -11.0;
  double maxDc = 0.001;
  double maxSilenceSeconds = 2.0;
  double silenceLevel = 1.0e-4;  // about -80 dBFS
};

// Expects a 44-byte header with fields at fixed offsets: format at 20, channels at 22, rate at 24,
// bits at 34, the "data" tag at 36 and its byte size at 40, with samples from byte 44. Format 3 is
// the WAV tag for IEEE float. The fields are copied straight into host integers.
bool ReadFloatWav(const std::string& path, std::vector<float>* frames, std::string* error) {
  std::vector<std::uint8_t> bytes;
  if (!exemusic::ReadBinaryFile(path, &bytes, error)) return false;
  if (bytes.size() < 44 || std::memcmp(&bytes[0], "RIFF", 4) != 0 || std::memcmp(&bytes[8], "WAVE", 4) != 0) {
    *error = path + ": not a WAV file";
    return false;
  }
  std::uint16_t format, channels, bits;
  std::uint32_t rate;
  std::memcpy(&format, &bytes[20], 2);
  std::memcpy(&channels, &bytes[22], 2);
  std::memcpy(&rate, &bytes[24], 4);
  std::memcpy(&bits, &bytes[34], 2);
  if (format != 3 || channels != 2 || rate != 44100 || bits != 32 || std::memcmp(&bytes[36], "data", 4) != 0) {
    *error = path + ": expected the player's format: 32-bit float, stereo, 44100 Hz, one data chunk";
    return false;
  }
  std::uint32_t size;
  std::memcpy(&size, &bytes[40], 4);
  // The subtraction cannot wrap because files shorter than 44 bytes were already rejected.
  if (size > bytes.size() - 44) {
    *error = path + ": the data chunk is longer than the file";
    return false;
  }
  // The frames are size / 4 interleaved floats; bytes after the data chunk are ignored.
  frames->resize(size / 4);
  std::memcpy(frames->data(), &bytes[44], frames->size() * 4);
  return true;
}

constexpr char kUsage[] =
    "usage: exemusic-check SONG.wav [--sections S:NAME,... | --song FOLDER] [--picture OUT.png] [--query FILE]\n"
    "  --sections 0:intro,19.2:verse,...  per section: loudness, crest factor, band levels, correlation\n"
    "  --song FOLDER                      the same, by the sections of the song folder's song.settings\n"
    "  --picture OUT.png                  short-term loudness and band levels over the song, sections marked\n"
    "  --query FILE                       measures asked for line by line (level, maxlevel, corr, lufs)\n";

// Two header rows, names first, then units and each band's edges, with widths matching the value
// columns below.
void PrintSections(const std::vector<exemusic::check::SectionReport>& report) {
  using exemusic::check::kBands;
  std::printf("\n%-12s %7s %6s %6s", "section", "from", "LUFS", "crest");
  for (const auto& b : kBands) std::printf(" %9s", b.name);
  std::printf(" %6s %6s\n", "corr", "<150Hz");
  std::printf("%-12s %7s %6s %6s", "", "s", "", "dB");
  auto hz = [](double v) {
    char t[16];
    std::snprintf(t, sizeof t, v >= 1000 ? "%gk" : "%g", v >= 1000 ? v / 1000 : v);
    return std::string(t);
  };
  for (const auto& b : kBands) std::printf(" %9s", (hz(b.lo) + "-" + hz(b.hi)).c_str());
  std::printf("\n");
  // silence reads -inf, and its crest factor "-"
  auto db = [](double v, int width) {
    // Finite values are printed with one decimal; NaN prints "-" and infinities print "-inf".
    if (std::isfinite(v)) std::printf(" %*.1f", width, v);
    else std::printf(" %*s", width, std::isnan(v) ? "-" : "-inf");
  };
  for (const auto& r : report) {
    std::printf("%-12s %7.1f", r.name.c_str(), r.span.from);
    db(r.lufs, 6);
    db(r.crest, 6);
    for (double v : r.band) db(v, 9);
    std::printf(" %+6.2f %+6.2f\n", r.correlation, r.correlationLow);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string wav, sectionText, songFolder, picture, query;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // The option names decide which string takes the next argument.
    std::string* value = a == "--sections" ? &sectionText
                         : a == "--song"   ? &songFolder
                         : a == "--picture" ? &picture
                         : a == "--query"   ? &query
                                            : nullptr;
    // An option given last with no value, an unknown argument starting with '-', or a second file
    // name all print the usage and exit with 2.
    if (value && i + 1 < argc) {
      *value = argv[++i];
    } else if (!value && a[0] != '-' && wav.empty()) {
      wav = a;
    } else {
      std::fprintf(stderr, "%s", kUsage);
      return 2;
    }
  }
  // Exit code 2 marks misuse or unreadable input, while 1 is kept for a missed bar.
  const char* misuse = wav.empty()                                 ? kUsage
                      : !sectionText.empty() && !songFolder.empty() ? "exemusic-check: give --sections or --song, not both\n"
                      : !picture.empty() && sectionText.empty() && songFolder.empty()
                          ? "exemusic-check: --picture needs --sections or --song\n"
                          : nullptr;
  if (misuse) {
    std::fprintf(stderr, "%s", misuse);
    return 2;
  }
  std::vector<exemusic::check::Section> sections;
  std::string error;
  if ((!sectionText.empty() && !exemusic::check::ParseSections(sectionText, &sections, &error)) ||
      (!songFolder.empty() && !exemusic::check::SectionsOfSong(songFolder, &sections, &error))) {
    std::fprintf(stderr, "exemusic-check: %s\n", error.c_str());
    return 2;
  }
  std::vector<float> f;
  if (!ReadFloatWav(wav, &f, &error)) {
    std::fprintf(stderr, "exemusic-check: %s\n", error.c_str());
    return 2;
  }
  const Bars bars;
  const std::size_t n = f.size() / 2;
  std::size_t nonFinite = 0;
  double peak = 0.0, sumL = 0.0, sumR = 0.0;
  std::size_t run = 0, longest = 0, longestEnd = 0;
  // Frames holding NaN or infinity are counted and left out of the peak, the DC sums and the
  // silence runs. A run counts frames where both lanes stay below silenceLevel, and longestEnd is
  // the last frame of the longest run so far.
  for (std::size_t i = 0; i < n; ++i) {
    const float l = f[2 * i], r = f[2 * i + 1];
    if (!std::isfinite(l) || !std::isfinite(r)) {
      ++nonFinite;
      continue;
    }
    peak = std::max(peak, static_cast<double>(std::max(std::fabs(l), std::fabs(r))));
    sumL += l;
    sumR += r;
    if (std::fabs(l) < bars.silenceLevel && std::fabs(r) < bars.silenceLevel) {
      if (++run > longest) {
        longest = run;
        longestEnd = i;
      }
    } else {
      run = 0;
    }
  }
  // DC is the larger of the two lane means by magnitude; an empty file reads 0.
  const double dc = n ? std::max(std::fabs(sumL), std::fabs(sumR)) / static_cast<double>(n) : 0.0;

  ebur128_state* st = ebur128_init(2, 44100, EBUR128_MODE_I | EBUR128_MODE_LRA);
  // If the state cannot be created, or any sample is not finite, lufs stays at -infinity and the
  // loudness row fails.
  double lufs = -HUGE_VAL, lra = 0.0;
  if (st && nonFinite == 0) {
    ebur128_add_frames_float(st, f.data(), n);
    ebur128_loudness_global(st, &lufs);
    ebur128_loudness_range(st, &lra);
  }
  if (st) ebur128_destroy(&st);

  const Correlation corr = nonFinite == 0 ? LaneCorrelation(f) : Correlation{};
  const double silence = static_cast<double>(longest) / 44100.0;
  bool ok = true;
  // Each row adds to ok; the rows printed after these (loudness range, correlation, length) are
  // for information only and do not change the exit code.
  auto row = [&](const char* what, bool pass, const std::string& value, const std::string& bar) {
    std::printf("%-22s %-14s %-22s %s\n", what, value.c_str(), bar.c_str(), pass ? "ok" : "MISSED");
    ok = ok && pass;
  };
  char v[64];
  std::printf("%-22s %-14s %-22s %s\n", "measure", "value", "bar", "");
  std::snprintf(v, sizeof v, "%zu", nonFinite);
  row("NaN or infinity", nonFinite == 0, v, "0");
  std::snprintf(v, sizeof v, "%.4f", peak);
  row("sample peak", peak <= bars.maxPeak, v, "at most 0.9");
  std::snprintf(v, sizeof v, "%.2f LUFS", lufs);
  row("integrated loudness", lufs >= bars.minLufs && lufs <= bars.maxLufs, v, "-16 to -11 LUFS");
  std::snprintf(v, sizeof v, "%.6f", dc);
  row("DC offset", dc < bars.maxDc, v, "below 0.001");
  std::snprintf(v, sizeof v, "%.2f s", silence);
  row("longest silence", silence <= bars.maxSilenceSeconds, v, "at most 2 s");
  if (silence >= 0.05)
    std::printf("  (the longest silence ends at %.2f s)\n", static_cast<double>(longestEnd + 1) / 44100.0);
  std::snprintf(v, sizeof v, "%.1f LU", lra);
  std::printf("%-22s %-14s\n", "loudness range", v);
  std::printf("%-22s %+.2f (lowest %+.2f, 2 s from %.0f s)\n", "stereo correlation", corr.whole, corr.lowest,
              corr.lowestAt);
  std::printf("%-22s %.1f s\n", "length", static_cast<double>(n) / 44100.0);
  // Exits before the section report, the picture and the queries, since these all work on the
  // samples.
  if (nonFinite != 0) return 1;  // nothing else can be measured

  // f is moved into the Song and is not used afterwards.
  const exemusic::check::Song song(std::move(f));
  if (!sections.empty()) PrintSections(exemusic::check::ReportSections(song, sections));
  if (!picture.empty() && !exemusic::check::DrawPicture(song, sections, picture, &error)) {
    std::fprintf(stderr, "exemusic-check: %s\n", error.c_str());
    return 2;
  }
  if (!query.empty()) {
    std::printf("\n");
    if (!exemusic::check::RunQueries(song, query, &error)) {
      std::fprintf(stderr, "exemusic-check: %s\n", error.c_str());
      return 2;
    }
  }
  // Exit 0 only when every row passed; errors with the picture or the queries have already exited
  // with 2.
  return ok ? 0 : 1;
}
