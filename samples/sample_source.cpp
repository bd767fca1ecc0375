#include "sample_source.h"

#include <cmath>

namespace exemusic {

bool OffersSource(const Node& n) {
  switch (n.type) {
    case 42: case 49: case 50: case 52: case 56: return true;
    default: return false;
  }
}

namespace {

// Frame index for floor(x), held to 0..L-1 (only reached by positions outside -L..2L).
inline std::int64_t FrameIndex(double floored, double length) {
  if (!(floored >= 0.0)) return 0;
  if (floored >= length) return static_cast<std::int64_t>(length) - 1;
  return static_cast<std::int64_t>(floored);
}

inline double ReadLane(double length, const Stereo* d, double p, bool left) {
  if (!(length > 0.0) || !d) return 0.0;
  if (p < 0.0) p = p + length;
  if (p >= length) p = p - length;
  double q = p + 1.0;
  if (q >= length) q = 0.0;
  const double fp = std::floor(p);
  const double f = p - fp;
  const std::int64_t i0 = FrameIndex(fp, length);
  const std::int64_t i1 = FrameIndex(std::floor(q), length);
  const double a = left ? d[i0].l : d[i0].r;
  const double b = left ? d[i1].l : d[i1].r;
  return (b - a) * f + a;
}

}  // namespace

Stereo ReadSource(double length, const Stereo* data, Stereo position) {
  return Stereo{ReadLane(length, data, position.l, true), ReadLane(length, data, position.r, false)};
}

Stereo ReadSource(Node& source, Stereo position) {
  // Every source keeps the same length in both lanes.
  const Stereo length = SourceLength(source);
  return Stereo{ReadLane(length.l, SourceData(source), position.l, true),
                ReadLane(length.r, SourceData(source), position.r, false)};
}

}  // namespace exemusic
