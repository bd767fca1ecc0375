#include "engine.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "sequence.h"

namespace exemusic {

// Every block carries a link in the engine's list of live blocks, so that an engine can
// be torn down completely (tests build many side by side); the caller's memory starts
// 32 bytes in and stays 16-byte aligned. Node records live in slots of record chunks
// instead: their header sits just before the record, which starts on a cache line.
struct Engine::BlockHeader {
  BlockHeader* prev;
  BlockHeader* next;              // for a free record slot: the next free slot
  std::uint64_t recordSlot;       // 1: a slot of a record chunk
  std::uint64_t unused;
};

namespace {
constexpr std::size_t kCacheLine = 64;
// A slot: one cache line holding the header at its end, then the record.
constexpr std::size_t kRecordSlotBytes = kCacheLine + (sizeof(Node) + kCacheLine - 1) / kCacheLine * kCacheLine;
constexpr std::size_t kRecordsPerChunk = 64;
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
    std::free(live_);
    live_ = next;
  }
  for (void* chunk : recordChunks_) std::free(chunk);
}

void Engine::AddRecordChunk() {
  static_assert(sizeof(BlockHeader) == 32, "block header must keep 16-byte alignment");
  void* raw = std::calloc(1, kRecordsPerChunk * kRecordSlotBytes + kCacheLine);
  if (!raw) throw std::bad_alloc();
  recordChunks_.push_back(raw);
  const auto base = (reinterpret_cast<std::uintptr_t>(raw) + kCacheLine - 1) & ~std::uintptr_t{kCacheLine - 1};
  for (std::size_t i = kRecordsPerChunk; i-- > 0;) {
    auto* h = reinterpret_cast<BlockHeader*>(base + i * kRecordSlotBytes + kCacheLine) - 1;
    h->recordSlot = 1;
    h->next = freeRecords_;
    freeRecords_ = h;
  }
}

void* Engine::BlockAlloc(std::size_t size) {
  BlockHeader* h;
  if (size == sizeof(Node)) {
    if (!freeRecords_) AddRecordChunk();
    h = freeRecords_;
    freeRecords_ = h->next;
    h->next = nullptr;
  } else {
    h = static_cast<BlockHeader*>(std::calloc(1, sizeof(BlockHeader) + size));
    if (!h) throw std::bad_alloc();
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
  // The queue grows rather than overflow; it is reserved for the common case.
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
    } else {
      std::free(h);
    }
  }
}

Node* Engine::CreateNode(int type, int count, std::uint32_t w, int loadTime) {
  Node* n = new (BlockAlloc(sizeof(Node))) Node();
  if (type == kConstantType) {
    auto single = [&](std::uint32_t at) {
      std::uint32_t bits = static_cast<std::uint32_t>(image[at]) | (static_cast<std::uint32_t>(image[at + 1]) << 16);
      return static_cast<double>(std::bit_cast<float>(bits));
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
  n->process = info.process;
  n->init = info.init;
  if (n->init) n->init(*this, *n);
  return n;
}

Node* Engine::InstantiateNode(std::uint32_t w, int loadTime) {
  bool build = false;
  if (loadTime == 0 && w < header.constantsStart && instanceStamps[w] != voiceSerial) {
    instanceStamps[w] = voiceSerial;
    if ((image[w] & 0x8000u) == 0) build = true;  // a voice word: this pass builds its own copy
  }
  if (!build) {
    // Load-time mode: constants, shared nodes, and words this pass already built.
    if (nodeTable[w]) return nodeTable[w];
    if ((image[w] & 0x8000u) == 0) return nullptr;
    loadTime = 1;
  }
  std::uint16_t head = image[w];
  int n = (head >> 8) & 0x7F;
  Node* node = CreateNode(head & 0x7F, n, w, loadTime);
  for (int k = 0; k < n; ++k) node->inputs[k] = InstantiateNode(image[w + 1 + k], loadTime);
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
  return pos;
}

}  // namespace exemusic
