#include "snapshot.h"

#include <algorithm>
#include <cstring>

namespace exemusic {

namespace {
constexpr std::size_t kImageRange = ~std::size_t{0};
constexpr std::size_t kSequenceRange = kImageRange - 1;
constexpr std::size_t kEngineRange = kImageRange - 2;
}  // namespace

bool EngineSnapshot::Take(const Engine& e) {
  bytes_.clear();
  if (e.allocationsWhileRendering_ != 0 || !e.loaded_ || e.profile || !e.releaseQueue_.empty()) return false;

  // A buffer waiting in a reserve is cleared when it is handed out: only its header
  // counts, marked as used so that the target's buffer is cleared too.
  const std::vector<const char*> waiting = e.WaitingBuffers();

  ranges_.clear();
  regionBytes_.clear();
  regionCopied_.clear();
  std::size_t total = 0;
  for (std::size_t i = 0; i < e.regions_.size(); ++i) {
    const Engine::Region& r = e.regions_[i];
    const auto start = reinterpret_cast<std::uintptr_t>(r.base);
    ranges_.push_back({start, start + r.bytes, i});
    regionBytes_.push_back(r.bytes);
    const bool isWaiting = std::binary_search(waiting.begin(), waiting.end(), r.base);
    regionCopied_.push_back(isWaiting ? Engine::HeaderBytes() : r.copied);
    total += regionCopied_.back();
  }
  const auto image = reinterpret_cast<std::uintptr_t>(e.image.data());
  const auto sequence = reinterpret_cast<std::uintptr_t>(e.sequence.data());
  const auto engine = reinterpret_cast<std::uintptr_t>(&e);
  ranges_.push_back({image, image + e.image.size() * sizeof(std::uint16_t), kImageRange});
  ranges_.push_back({sequence, sequence + e.sequence.size(), kSequenceRange});
  ranges_.push_back({engine, engine + sizeof(Engine), kEngineRange});
  std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  lowest_ = ranges_.front().start;
  highest_ = 0;
  for (const Range& r : ranges_) highest_ = std::max(highest_, r.end);
  imageWords_ = e.image.size();
  sequenceBytes_ = e.sequence.size();

  bytes_.resize(total);
  std::byte* at = bytes_.data();
  for (std::size_t i = 0; i < e.regions_.size(); ++i) {
    const Engine::Region& r = e.regions_[i];
    std::memcpy(at, r.base, regionCopied_[i]);
    if (regionCopied_[i] < r.copied) Engine::MarkUsed(at);
    at += regionCopied_[i];
  }

  controllers_.assign(std::begin(e.controllers), std::end(e.controllers));
  trackNextEvent_ = e.seq.trackNextEvent;
  trackNextTime_ = e.seq.trackNextTime;
  reserveFree_.clear();
  for (const Engine::BufferReserve& r : e.bufferReserves_) reserveFree_.push_back(r.free);
  fields_.sampleClock = e.sampleClock;
  fields_.random = e.random;
  fields_.silentVoice = e.silentVoice;
  fields_.currentVoice = e.currentVoice;
  fields_.voiceSerial = e.voiceSerial;
  fields_.noteSerial = e.noteSerial;
  fields_.blockSize = e.seq.blockSize;
  fields_.cursor = e.seq.cursor;
  std::memcpy(fields_.triggerValues, e.seq.triggerValues, sizeof fields_.triggerValues);
  fields_.live = e.live_;
  fields_.liveBlocks = e.liveBlocks_;
  fields_.freeRecords = e.freeRecords_;
  fields_.freeRecordCount = e.freeRecordCount_;
  return true;
}

// An address inside the source engine's memory, moved to the same place in the target's;
// any other value is returned as it is.
std::uintptr_t EngineSnapshot::Relocate(std::uintptr_t v, const std::vector<std::uintptr_t>& targetBase) const {
  if (v < lowest_ || v >= highest_) return v;
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), v, [](std::uintptr_t x, const Range& r) { return x < r.start; });
  if (it == ranges_.begin()) return v;
  --it;
  if (v >= it->end) return v;
  return targetBase[static_cast<std::size_t>(it - ranges_.begin())] + (v - it->start);
}

bool EngineSnapshot::RestoreInto(Engine& t) const {
  if (bytes_.empty() || !t.loaded_ || t.profile || !t.releaseQueue_.empty()) return false;
  if (t.regions_.size() != regionBytes_.size() || t.image.size() != imageWords_ ||
      t.sequence.size() != sequenceBytes_ || t.bufferReserves_.size() != reserveFree_.size() ||
      t.seq.trackNextEvent.size() != trackNextEvent_.size())
    return false;
  for (std::size_t i = 0; i < regionBytes_.size(); ++i)
    if (t.regions_[i].bytes != regionBytes_[i] || t.regions_[i].copied < regionCopied_[i]) return false;

  // The target's address for each range, in the ranges' order.
  std::vector<std::uintptr_t> targetBase(ranges_.size());
  for (std::size_t k = 0; k < ranges_.size(); ++k) {
    const std::size_t i = ranges_[k].index;
    targetBase[k] = i == kImageRange      ? reinterpret_cast<std::uintptr_t>(t.image.data())
                    : i == kSequenceRange ? reinterpret_cast<std::uintptr_t>(t.sequence.data())
                    : i == kEngineRange   ? reinterpret_cast<std::uintptr_t>(&t)
                                          : reinterpret_cast<std::uintptr_t>(t.regions_[i].base);
  }

  // Every region is copied back and each of its words that holds an address of the
  // source's memory is moved. No value the engine computes can pass for such an address:
  // the render mode flushes subnormal doubles (which is what a user-space address reads
  // as), and its integers (counters, notes, random states) would have to match a region
  // in both halves of a 64-bit word.
  const std::byte* from = bytes_.data();
  for (std::size_t i = 0; i < t.regions_.size(); ++i) {
    const Engine::Region& r = t.regions_[i];
    const std::size_t copied = regionCopied_[i];
    std::memcpy(r.base, from, copied);
    from += copied;
    for (std::size_t off = 0; off + sizeof(std::uintptr_t) <= copied; off += sizeof(std::uintptr_t)) {
      std::uintptr_t v;
      std::memcpy(&v, r.base + off, sizeof v);
      const std::uintptr_t moved = Relocate(v, targetBase);
      if (moved != v) std::memcpy(r.base + off, &moved, sizeof moved);
    }
  }
  auto move = [&](auto* p) {
    return reinterpret_cast<decltype(p)>(Relocate(reinterpret_cast<std::uintptr_t>(p), targetBase));
  };

  std::copy(controllers_.begin(), controllers_.end(), t.controllers);
  std::copy(trackNextEvent_.begin(), trackNextEvent_.end(), t.seq.trackNextEvent.begin());
  std::copy(trackNextTime_.begin(), trackNextTime_.end(), t.seq.trackNextTime.begin());
  for (std::size_t i = 0; i < reserveFree_.size(); ++i)
    t.bufferReserves_[i].free = move(static_cast<Engine::BlockHeader*>(reserveFree_[i]));
  t.sampleClock = fields_.sampleClock;
  t.random = fields_.random;
  t.silentVoice = fields_.silentVoice;
  t.silentVoice.root = move(fields_.silentVoice.root);
  t.currentVoice = move(fields_.currentVoice);
  t.voiceSerial = fields_.voiceSerial;
  t.noteSerial = fields_.noteSerial;
  t.seq.blockSize = fields_.blockSize;
  t.seq.cursor = fields_.cursor;
  std::memcpy(t.seq.triggerValues, fields_.triggerValues, sizeof fields_.triggerValues);
  t.live_ = move(static_cast<Engine::BlockHeader*>(fields_.live));
  t.liveBlocks_ = fields_.liveBlocks;
  t.freeRecords_ = move(static_cast<Engine::BlockHeader*>(fields_.freeRecords));
  t.freeRecordCount_ = fields_.freeRecordCount;
  return true;
}

}  // namespace exemusic
