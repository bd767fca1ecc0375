// Reading from a sample source: any node that offers Stereo frames through the
// sourceLength and sourceData fields (sample players, sound-bank waves, speech, buffer
// effects, cycle tables).
#pragma once

#include <cmath>
#include <cstdint>

#include "../engine/node.h"

namespace exemusic {

// True for the node types whose sample-source fields hold a source.
bool OffersSource(const Node& n);

inline double ReadSourceLane(double length, const Stereo* d, double p, bool left) {
  if (!(length > 0.0) || !d) return 0.0;
  if (p < 0.0) p = p + length;
  if (p >= length) p = p - length;
  // Still outside after one wrap each way (or NaN): no frame lies there, so silence, as
  // from a source without data. A held frame would be a value nobody asked for, and a
  // NaN would poison every filter behind the reader.
  if (!(p >= 0.0 && p < length)) return 0.0;
  // Lengths are whole frame counts, so both indexes below lie inside the frames.
  double q = p + 1.0;
  if (q >= length) q = 0.0;
  const double fp = std::floor(p);
  const double f = p - fp;
  const auto i0 = static_cast<std::int64_t>(fp);
  const auto i1 = static_cast<std::int64_t>(std::floor(q));
  const double a = left ? d[i0].l : d[i0].r;
  const double b = left ? d[i1].l : d[i1].r;
  return (b - a) * f + a;
}

// Interpolated read at a position in frames, per lane. Positions from -L up to 2L wrap
// once; an empty source, and a position further out or NaN, read 0.0. Inline: players
// read every sample.
inline Stereo ReadSource(double length, const Stereo* data, Stereo position) {
  return Stereo{ReadSourceLane(length, data, position.l, true), ReadSourceLane(length, data, position.r, false)};
}

inline Stereo ReadSource(Node& source, Stereo position) {
  // Every source keeps the same length in both lanes.
  const Stereo length = SourceLength(source);
  return Stereo{ReadSourceLane(length.l, SourceData(source), position.l, true),
                ReadSourceLane(length.r, SourceData(source), position.r, false)};
}

}  // namespace exemusic
