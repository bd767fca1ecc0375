// Measures of a rendered song over spans of time: loudness, crest factor, the level in a
// frequency band, the correlation of the lanes. The song is interleaved stereo float at
// 44100 Hz; spans are in seconds.
#pragma once

#include <string>
#include <vector>

#include "tools/songfolder/song_folder.h"

namespace exemusic::check {

constexpr double kRate = 44100.0;

// A band between two edges in Hz; 0 leaves that side open (lo 0: no high-pass, hi 0: no
// low-pass). The edges are eighth-order Butterworth slopes, 48 dB an octave.
struct Band {
  const char* name;
  double lo, hi;
};

// sub, bass, low-mid, presence, air
extern const Band kBands[5];

struct Span {
  double from, to;  // seconds
};

class Song {
 public:
  explicit Song(std::vector<float> frames) : f_(std::move(frames)) {}
  std::size_t frames() const { return f_.size() / 2; }
  double seconds() const { return static_cast<double>(frames()) / kRate; }

  // EBU R 128 integrated loudness (LUFS) of the span; -inf when it is all below the gate.
  double Loudness(Span s) const;
  // Peak over RMS of both lanes, in dB; NaN for silence.
  double Crest(Span s) const;
  // RMS level in dB (1.0 is 0 dB, so a sine of amplitude 1 reads -3.01 dB) of the band over
  // the span, the lanes' powers averaged. The filters run in from a second before the span.
  double Level(Span s, double lo, double hi) const;
  // The highest level of any 100 ms window of the span in the band.
  double MaxLevel(Span s, double lo, double hi) const;
  // Pearson correlation of the lanes in the band; 1 when a lane is silent.
  double Correlation(Span s, double lo, double hi) const;
  // Band-filtered lanes of the span (with the run-in) for one pass over them.
  std::vector<float> Filtered(Span s, double lo, double hi, std::size_t* first) const;

  // Short-term loudness every `hop` seconds over the whole song (3-second windows).
  std::vector<double> ShortTermLoudness(double hop) const;

 private:
  std::size_t Frame(double seconds) const;
  std::vector<float> f_;
};

// Where a section starts and its name, as the song folder's settings give them.
using Section = SectionMark;

// "0:intro,19.2:verse,..." (the option --sections) into sections in rising order, or an error.
bool ParseSections(const std::string& text, std::vector<Section>* out, std::string* error);

// The section marks of a song folder's settings, or an error naming the file.
bool SectionsOfSong(const std::string& folder, std::vector<Section>* out, std::string* error);

struct SectionReport {
  std::string name;
  Span span;
  double lufs, crest;
  double band[5];
  double correlation, correlationLow;
};

std::vector<SectionReport> ReportSections(const Song& song, const std::vector<Section>& sections);

// One line per query: "level LABEL LO HI FROM TO", "maxlevel LABEL LO HI FROM TO",
// "lufs LABEL FROM TO" or "corr LABEL LO HI FROM TO"; '#' starts a comment. Prints
// "= LABEL VALUE" for each. Returns false with an error naming the line.
bool RunQueries(const Song& song, const std::string& path, std::string* error);

}  // namespace exemusic::check
