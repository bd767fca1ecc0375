#include "engine.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "sequence.h"

namespace exemusic {

// Every block carries a link in the engine's list of live blocks, so that an engine can
// be torn down completely (tests build many side by side); the caller's memory starts
// 32 bytes in and stays 16-byte aligned. Node records live in slots of record chunks
// instead: their header sits just before the record, which starts on a cache line.
struct Engine::BlockHeader {
  BlockHeader* prev;
  BlockHeader* next;              // for a free record slot or reserved buffer: the next free one
  std::uint16_t recordSlot;       // 1: a slot of a record chunk
  std::uint16_t used;             // 1: handed out before, so no longer zero-filled
  std::uint32_t colour;           // bytes between the system block and this header
  std::uint64_t capacity;         // bytes after the header
};

namespace {
constexpr std::size_t kCacheLine = 64;
// A slot: one cache line holding the header at its end, then the record.
constexpr std::size_t kRecordSlotBytes = kCacheLine + (sizeof(Node) + kCacheLine - 1) / kCacheLine * kCacheLine;
constexpr std::size_t kRecordsPerChunk = 64;
// Large blocks come from the system page-aligned, so the same field of every voice bank,
// and the same position of every buffer effect, would fall into one set of the level-1
// cache and evict each other on every sample. Each large block starts a different number
// of cache lines into its system block instead: 9 is odd, so 64 blocks take 64 sets.
constexpr std::size_t kColouredFrom = 4096;
constexpr std::size_t kColourStep = 9;
constexpr std::size_t kCacheSets = 64;

void FreeBlock(void* header, std::uint32_t colour) { std::free(static_cast<char*>(header) - colour); }
}  // namespace

Engine::Engine(EngineOptions opts) : options(std::move(opts)) {
  releaseQueue_.reserve(65536);
  seq.trackNextEvent.assign(kTrackTableSize, 0);
  seq.trackNextTime.assign(kTrackTableSize, 0xFFFFFFFFu);
  speech = options.speech;
}

Engine::~Engine() {
  FlushReleases();
  while (live_) {
    BlockHeader* next = live_->next;
    FreeBlock(live_, live_->colour);
    live_ = next;
  }
  for (BufferReserve& r : bufferReserves_) {
    while (r.free) {
      BlockHeader* next = r.free->next;
      FreeBlock(r.free, r.free->colour);
      r.free = next;
    }
  }
  for (void* chunk : recordChunks_) std::free(chunk);
}

void Engine::AddRecordChunk() {
  static_assert(sizeof(BlockHeader) == 32, "block header must keep 16-byte alignment");
  void* raw = std::calloc(1, kRecordsPerChunk * kRecordSlotBytes + kCacheLine);
  if (!raw) throw std::bad_alloc();
  if (loaded_) ++allocationsWhileRendering_;
  recordChunks_.push_back(raw);
  freeRecordCount_ += kRecordsPerChunk;
  const auto base = (reinterpret_cast<std::uintptr_t>(raw) + kCacheLine - 1) & ~std::uintptr_t{kCacheLine - 1};
  for (std::size_t i = kRecordsPerChunk; i-- > 0;) {
    auto* h = reinterpret_cast<BlockHeader*>(base + i * kRecordSlotBytes + kCacheLine) - 1;
    h->recordSlot = 1;
    h->next = freeRecords_;
    freeRecords_ = h;
  }
}

Engine::BlockHeader* Engine::NewBlock(std::size_t bytes) {
  const std::size_t colour = bytes >= kColouredFrom ? (nextColour_++ * kColourStep % kCacheSets) * kCacheLine : 0;
  void* raw = std::calloc(1, colour + sizeof(BlockHeader) + bytes);
  if (!raw) throw std::bad_alloc();
  auto* h = reinterpret_cast<BlockHeader*>(static_cast<char*>(raw) + colour);
  h->colour = static_cast<std::uint32_t>(colour);
  h->capacity = bytes;
  return h;
}

Engine::BufferReserve* Engine::ReserveFor(std::size_t bytes) {
  for (BufferReserve& r : bufferReserves_)
    if (r.bytes == bytes) return &r;
  return nullptr;
}

void* Engine::BlockAlloc(std::size_t size) {
  BlockHeader* h = nullptr;
  if (size == sizeof(Node)) {
    if (!freeRecords_) AddRecordChunk();
    h = freeRecords_;
    freeRecords_ = h->next;
    --freeRecordCount_;
    h->next = nullptr;
  } else {
    // The smallest reserved buffer that is large enough; the allocator only when none is.
    BufferReserve* best = nullptr;
    for (BufferReserve& r : bufferReserves_)
      if (r.free && r.bytes >= size && (!best || r.bytes < best->bytes)) best = &r;
    if (best) {
      h = best->free;
      best->free = h->next;
      if (h->used) std::memset(static_cast<void*>(h + 1), 0, size);
    } else {
      h = NewBlock(size);
      if (loaded_) ++allocationsWhileRendering_;
    }
    h->prev = nullptr;
    h->next = live_;
    if (live_) live_->prev = h;
    live_ = h;
  }
  ++liveBlocks_;
  return h + 1;
}

void Engine::BlockRelease(void* p) {
  if (!p) return;
  BlockHeader* h = static_cast<BlockHeader*>(p) - 1;
  if (!h->recordSlot) {
    if (h->prev) h->prev->next = h->next; else live_ = h->next;
    if (h->next) h->next->prev = h->prev;
  }
  --liveBlocks_;
  // Reserved at load for every block a voice can hold; grows only past that.
  if (releaseQueue_.size() == releaseQueue_.capacity() && loaded_) ++allocationsWhileRendering_;
  releaseQueue_.push_back(h);
}

void Engine::FlushReleases() {
  while (!releaseQueue_.empty()) {
    BlockHeader* h = releaseQueue_.back();
    releaseQueue_.pop_back();
    if (h->recordSlot) {
      // A reused record starts zero-filled, like a fresh block.
      std::memset(static_cast<void*>(h + 1), 0, sizeof(Node));
      h->next = freeRecords_;
      freeRecords_ = h;
      ++freeRecordCount_;
    } else if (BufferReserve* r = ReserveFor(h->capacity)) {
      h->used = 1;
      h->next = r->free;
      r->free = h;
    } else {
      FreeBlock(h, h->colour);
      if (loaded_) ++allocationsWhileRendering_;
    }
  }
}

std::vector<const char*> Engine::WaitingBuffers() const {
  std::vector<const char*> waiting;
  for (const BufferReserve& r : bufferReserves_)
    for (const BlockHeader* h = r.free; h; h = h->next) waiting.push_back(reinterpret_cast<const char*>(h));
  std::sort(waiting.begin(), waiting.end());
  return waiting;
}

std::size_t Engine::HeaderBytes() { return sizeof(BlockHeader); }

void Engine::MarkUsed(std::byte* headerCopy) {
  const decltype(BlockHeader::used) used = 1;
  std::memcpy(headerCopy + offsetof(BlockHeader, used), &used, sizeof used);
}

void Engine::RecordRegions() {
  regions_.clear();
  std::vector<void*> constant = constantBlocks_;
  std::sort(constant.begin(), constant.end());
  const std::size_t chunkBytes = kRecordsPerChunk * kRecordSlotBytes;
  for (void* raw : recordChunks_) {
    const auto base = (reinterpret_cast<std::uintptr_t>(raw) + kCacheLine - 1) & ~std::uintptr_t{kCacheLine - 1};
    regions_.push_back({reinterpret_cast<char*>(base), chunkBytes, chunkBytes});
  }
  auto block = [&](BlockHeader* h) {
    const std::size_t bytes = sizeof(BlockHeader) + h->capacity;
    const bool isConstant = std::binary_search(constant.begin(), constant.end(), static_cast<void*>(h + 1));
    regions_.push_back({reinterpret_cast<char*>(h), bytes, isConstant ? sizeof(BlockHeader) : bytes});
  };
  for (BlockHeader* h = live_; h; h = h->next) block(h);
  for (BufferReserve& r : bufferReserves_)
    for (BlockHeader* h = r.free; h; h = h->next) block(h);
}

void Engine::TouchMemory() {
  constexpr std::size_t kPage = 4096;
  for (const Region& r : regions_) {
    // A write, not a read: reading a fresh page maps the shared zero page, which the first
    // write then replaces, faulting all the same.
    volatile char* p = r.base;
    for (std::size_t off = 0; off < r.bytes; off += kPage) p[off] = p[off];
    if (r.bytes) p[r.bytes - 1] = p[r.bytes - 1];
  }
}

void Engine::ReserveInstances(std::uint32_t templateWord, int copies) {
  // The words one instance builds: voice words reached from the template's root, each
  // once, as InstantiateNode builds them; load-time nodes and constants are shared.
  std::vector<std::uint8_t> seen(header.constantsStart, 0);
  std::vector<std::uint32_t> pending{templateWord};
  std::size_t records = 0;
  std::vector<std::size_t> buffers;
  while (!pending.empty()) {
    const std::uint32_t w = pending.back();
    pending.pop_back();
    if (w >= header.constantsStart || seen[w] || HeadLoadTime(image[w])) continue;
    seen[w] = 1;
    ++records;
    const std::uint16_t head = image[w];
    if (const NodeTypeInfo* info = types->Find(HeadType(head))) {
      if (info->bufferBytes) buffers.push_back(info->bufferBytes);
      if (info->voiceBytes)
        if (const std::size_t bytes = info->voiceBytes(*this, w)) buffers.push_back(bytes);
    }
    for (int k = 0; k < HeadInputs(head); ++k) pending.push_back(image[w + 1 + k]);
  }

  reservedRecords_ += records * static_cast<std::size_t>(copies);
  while (freeRecordCount_ < reservedRecords_) AddRecordChunk();
  for (std::size_t bytes : buffers) {
    BufferReserve* r = ReserveFor(bytes);
    if (!r) r = &bufferReserves_.emplace_back(BufferReserve{bytes, nullptr});
    for (int c = 0; c < copies; ++c) {
      BlockHeader* h = NewBlock(bytes);
      h->next = r->free;
      r->free = h;
    }
  }
  reservedBlocks_ += (records + buffers.size()) * static_cast<std::size_t>(copies);
  if (releaseQueue_.capacity() < reservedBlocks_) releaseQueue_.reserve(reservedBlocks_);
}

Node* Engine::CreateNode(int type, int count, std::uint32_t w, int loadTime) {
  Node* n = new (BlockAlloc(sizeof(Node))) Node();
  if (type == kConstantType) {
    auto single = [&](std::uint32_t at) {
      return static_cast<double>(std::bit_cast<float>(Words32(image[at], image[at + 1])));
    };
    n->out.l = n->out.r = single(w);
    if (count == 2) n->out.r = single(w + 2);
  }
  nodeTable[w] = n;
  n->pinned = loadTime;
  n->wordIndex = w;
  n->inputCount = count;
  n->type = type;
  const NodeTypeInfo& info = types->types[type];
  n->process = timedProcess && type != kConstantType ? timedProcess : OwnProcess(*this, *n);
  n->init = info.init;
  if (n->init) n->init(*this, *n);
  return n;
}

Node* Engine::InstantiateNode(std::uint32_t w, int loadTime) {
  bool build = false;
  if (loadTime == 0 && w < header.constantsStart && instanceStamps[w] != voiceSerial) {
    instanceStamps[w] = voiceSerial;
    if (!HeadLoadTime(image[w])) build = true;  // a voice word: this pass builds its own copy
  }
  if (!build) {
    // Load-time mode: constants, shared nodes, and words this pass already built.
    if (nodeTable[w]) return nodeTable[w];
    if (!HeadLoadTime(image[w])) return nullptr;
    loadTime = 1;
  }
  const NodeHead head = ReadHead(image[w]);
  const int n = head.inputs;
  Node* node = CreateNode(head.type, n, w, loadTime);
  for (int k = 0; k < n; ++k) {
    node->inputs[k] = InstantiateNode(image[w + 1 + k], loadTime);
    if (node->inputs[k] && node->inputs[k]->type == kConstantType) node->constantInputs |= 1u << k;
  }
  node->params = &image[w + 1 + n];
  return node;
}

void Engine::ReleaseNode(Node* node) {
  if (!node || node->pinned) return;
  node->pinned = 1;
  if (node->buffer) BlockRelease(node->buffer);
  for (int k = 0; k < node->inputCount; ++k) ReleaseNode(node->inputs[k]);
  BlockRelease(node);
}

std::uint32_t BuildGraph(Engine& e, const SongData& song) {
  e.random = RandomState{};
  e.header = song.header;
  e.image.assign(song.image, song.image + song.imageWords);
  e.sequence.assign(song.sequence, song.sequence + song.sequenceBytes);
  const std::uint32_t end = song.header.constantsEnd;
  e.nodeTable = static_cast<Node**>(e.BlockAlloc(sizeof(Node*) * end));
  e.instanceStamps = static_cast<std::uint32_t*>(e.BlockAlloc(sizeof(std::uint32_t) * end));
  e.sampleClock = 1;
  DecodeSequence(e);
  PlanProcesses(e);

  std::uint32_t w = song.header.constantsStart;
  for (; w < song.header.stereoConstantsStart; w += 2) e.CreateNode(kConstantType, 1, w, 1);
  for (; w < end; w += 4) e.CreateNode(kConstantType, 2, w, 1);

  e.InstantiateNode(0, 1);

  std::uint32_t pos = end + 1 + kPatternWords * e.image[end];
  std::uint32_t blocks = e.image[pos++];
  for (std::uint32_t b = 0; b < blocks; ++b) {
    std::uint32_t owner = e.image[pos];
    std::uint32_t length = e.image[pos + 1];
    Node* node = e.InstantiateNode(owner, 1);
    node->dataBlock = reinterpret_cast<const std::uint8_t*>(&e.image[pos + 2]);
    pos += 2 + (length + 1) / 2;
  }
  e.program.clear();
  for (const WordStep& step : BuildProgram(e, 0, false)) e.program.push_back(ResolveStep(e, step));
  return pos;
}

void Engine::FinishLoad() {
  // Every node that starts voices while rendering reserves their memory now.
  for (std::uint32_t word = 0; word < header.constantsStart; ++word) {
    Node* node = nodeTable[word];
    if (!node) continue;
    const NodeTypeInfo& info = types->types[node->type];
    if (info.reserve) info.reserve(*this, *node);
  }
  // Blocks loading let go of (decoded recordings) leave now, so that the engine's
  // memory is the same from here on for as long as its reserves hold.
  FlushReleases();
  RecordRegions();
  loaded_ = true;
}

}  // namespace exemusic
