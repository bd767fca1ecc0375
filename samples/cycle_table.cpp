#include "cycle_table.h"

#include <algorithm>
#include <cmath>

#include "../engine/engine.h"
#include "sample_player.h"
#include "sample_source.h"

namespace exemusic {

std::int64_t FindRise(const Stereo* d, std::int64_t length, std::int64_t start) {
  for (std::int64_t i = std::max<std::int64_t>(start, 0); i + 1 < length; ++i)
    if ((d[i].l < 0.0 && d[i + 1].l > 0.0) || (d[i].r < 0.0 && d[i + 1].r > 0.0)) return i;
  return -1;
}

namespace {

constexpr double kTableScale = 1024.0;
constexpr std::uint16_t kFixedLength = 0x2000;

// Whole frames for a count read from an input, held where an integer can hold it.
std::int64_t WholeCount(double v) {
  if (!(v > 0.0)) return 0;
  return v < 2147483647.0 ? static_cast<std::int64_t>(v) : 2147483647;
}

// Resamples source frames m..o into `size` table frames with linear steps.
void ResampleCycle(const Stereo* d, std::int64_t m, std::int64_t o, std::int64_t size, Stereo* table) {
  const double step = static_cast<double>(o - m) / static_cast<double>(size);
  double u = static_cast<double>(m);
  for (std::int64_t t = 0; t < size; ++t) {
    const double fu = std::floor(u);
    const auto i0 = static_cast<std::int64_t>(fu);
    const auto i1 = static_cast<std::int64_t>(std::floor(u + step));
    const double f = u - fu;
    table[t] = d[i0] + (d[i1] - d[i0]) * f;
    u = u + step;
  }
}

void BuildTable(Engine& e, Node& n, CycleTableState& s, const Stereo& transpose, const Stereo& sizes,
                const Stereo& counts) {
  s.active = Stereo::Both(1.0);
  const std::uint16_t params = Param16(n);
  Stereo sourceLength;
  const Stereo* d = nullptr;
  TakeSource(e, n, params, &sourceLength, &d);
  const std::int64_t length = d ? WholeCount(sourceLength.l) : 0;

  s.rate = TranspositionRate(transpose);
  const Stereo frames = Floor(Max(sizes * kTableScale, 2.0));
  const std::int64_t size = WholeCount(frames.l);
  const std::int64_t spacing = WholeCount(frames.r);
  s.cycleSize = Stereo::Both(static_cast<double>(size));
  const Stereo q = Max(counts * kTableScale, 0.0);
  std::int64_t count = WholeCount(q.l);
  const std::int64_t gap = WholeCount(q.r);

  // Each cycle takes at least `spacing` source frames, so no more than length / spacing
  // can be cut; the table is never larger than that or than its frame limit.
  count = std::min({count, length / spacing, kMaxCycleTableFrames / size});
  auto* table = count > 0 ? static_cast<Stereo*>(e.BlockAlloc(static_cast<std::size_t>(size * count) * sizeof(Stereo)))
                          : nullptr;
  n.buffer = table;

  const bool fixed = (params & kFixedLength) != 0;
  std::int64_t built = 0;
  std::int64_t m = 0;
  std::int64_t start = 0;
  while (built < count) {
    std::int64_t o;
    if (fixed) {
      o = m + spacing;
      if (o >= length) break;
    } else {
      m = FindRise(d, length, start);
      if (m < 0) break;
      o = FindRise(d, length, m + spacing);
      if (o < 0) break;
    }
    ResampleCycle(d, m, o, size, table + built * size);
    ++built;
    start = o + gap;
    if (fixed) m = o + gap;
  }
  s.cycleCount = Stereo::Both(static_cast<double>(built));
  s.sourceLength = Stereo::Both(static_cast<double>(size * built));
  s.sourceData = table;
}

template <Reach reach>
void ProcessCycleTable(Engine& e, Node& n) {
  if (!BeginSample<reach>(e, n)) return;
  EvalInputs<reach>(e, n, 5);
  const Stereo select = Peek(n, 1);
  const Stereo transpose = Peek(n, 2);
  const Stereo sizes = Peek(n, 3);
  const Stereo counts = Peek(n, 4);
  CycleTableState& s = StateOf<CycleTableState>(n);
  if (!AnyBits(s.active)) BuildTable(e, n, s, transpose, sizes, counts);

  const Stereo& cycles = s.cycleCount;
  const Stereo c = Max(0.0, Min(cycles - 1.0, select * cycles));
  const Stereo ci = Floor(c);
  const Stereo f = c - ci;
  const Stereo pa = ci * s.cycleSize + s.phase;
  const Stereo a = ReadSource(n, pa);
  const Stereo b = ReadSource(n, pa + s.cycleSize);
  // An equal-power cross-fade: the cosine and the sine of f x pi/2.
  const Stereo angle = f * k::HalfPi;
  n.out = a * FastSin(angle + k::HalfPi) + b * FastSin(angle);
  s.phase = s.phase + s.rate;
  s.phase = Stereo{s.phase.l >= s.cycleSize.l ? s.phase.l - s.cycleSize.l : s.phase.l,
                   s.phase.r >= s.cycleSize.r ? s.phase.r - s.cycleSize.r : s.phase.r};
}

// The table a voice's copy will build, when its sizes and counts are constants and its
// source a slot: at most as many cycles as asked for and as the slot can give (one
// more of each, so that a last bit rounded differently while rendering still fits).
std::size_t VoiceTableBytes(const Engine& e, std::uint32_t w) {
  const int inputs = HeadInputs(e.image[w]);
  if (inputs < 5) return 0;
  const std::uint32_t sizeWord = e.image[w + 4], countWord = e.image[w + 5];
  if (sizeWord < e.header.constantsStart || countWord < e.header.constantsStart) return 0;
  const std::uint16_t params = e.image[w + 1 + inputs];
  const unsigned slot = (params >> 4) & 0xFF;
  if ((params & 7) != 0 || slot >= kSampleSlots || !e.samples.slots[slot]) return 0;
  const std::int64_t length = WholeCount(e.samples.slots[slot][0].l);
  const Stereo sizes = e.nodeTable[sizeWord]->out, counts = e.nodeTable[countWord]->out;
  const std::int64_t size = WholeCount(std::max(sizes.l * kTableScale, 2.0));
  const std::int64_t spacing = std::max<std::int64_t>(WholeCount(std::max(sizes.r * kTableScale, 2.0)) - 1, 1);
  const std::int64_t count = std::min({WholeCount(std::max(counts.l * kTableScale, 0.0)), length / spacing,
                                       kMaxCycleTableFrames / std::max<std::int64_t>(size - 1, 1)});
  return static_cast<std::size_t>((size + 1) * (count + 1)) * sizeof(Stereo);
}

}  // namespace

namespace {

constexpr TypeNumber kCycleTableNumbers[] = {{kCycleTableType, EXEMUSIC_STEPPED(ProcessCycleTable, 5)}};
constexpr const char* kCycleTableRoles[] = {"source", "select", "transpose", "size", "count"};
constexpr ParamField kCycleTableFields[] = {{"fromInput", 0, 1, FieldKind::kFlag},
    {"slot", 4, 8, FieldKind::kNumber},
    {"fixedLength", 13, 1, FieldKind::kFlag}};
constexpr InputUnit kCycleTableUnits[] = {InputUnit::kNone, InputUnit::kNone, InputUnit::kTranspose};
constexpr NodeDescriptor kCycleTableTypes[] = {
    {.name = "CycleTable", .numbers = kCycleTableNumbers, .paramWords = 1, .minInputs = 5,
     .roles = kCycleTableRoles, .fields = kCycleTableFields, .units = kCycleTableUnits, .checkParams = CheckSlotParams,
     .voiceBytes = VoiceTableBytes},
};

}  // namespace

std::span<const NodeDescriptor> CycleTableTypes() { return kCycleTableTypes; }

}  // namespace exemusic
