// The engine: all state the synthesizer shares (sample clock, controller table, random
// state, node tables, voices, sample banks), the block memory and the graph operations.
// Everything here belongs to the thread that renders, once the song is loaded.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "format.h"
#include "kernels.h"
#include "node.h"
#include "node_types.h"
#include "program.h"
#include "song.h"
#include "voice.h"

namespace exemusic {

class SpeechSynth;  // what Speech nodes speak through (samples/speech.h)
class RenderProfile;

// Where the sequence hands a note: the voice managers' entry, from the layer above.
using DeliverNoteFn = void (*)(Engine& e, int channel, std::uint32_t note, std::int32_t velocity, bool isOn);

// What the engine is given by the layers that reach the platform.
struct EngineOptions {
  SpeechSynth* speech = nullptr;          // null: Speech nodes stay empty sources
  std::vector<std::uint8_t> soundBank;    // the bank's bytes as the scan takes them; empty: no bank
  GsmDecodeFn decodeGsm = nullptr;        // null: every recording loads as an empty sample
  bool pulledWalk = false;                // true: no node programs, every sample walks the graph
};

inline constexpr int kSampleSlots = 32;
inline constexpr int kDlsWaves = 512;
inline constexpr int kControllerEntries = 1 + 16 * 128;
inline constexpr int kTrackTableSize = 65536;

struct SampleBanks {
  Stereo* slots[kSampleSlots] = {};       // SampleBuffer: element 0 is the length header
  std::uint32_t waveLength[kDlsWaves] = {};
  Stereo* waveData[kDlsWaves] = {};
};

struct SequenceState {
  std::uint32_t blockSize = 0;
  std::size_t cursor = 0;                 // byte position of the next track header
  std::vector<std::uint32_t> trackNextEvent;
  std::vector<std::uint32_t> trackNextTime;
  std::uint32_t triggerValues[16][16] = {};  // note-trigger controllers 112..127 per channel
};

class Engine {
 public:
  explicit Engine(EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- block memory: zero-filled, 16-byte aligned (node records 64-byte aligned);
  //      releases wait for FlushReleases ----
  void* BlockAlloc(std::size_t size);
  void BlockRelease(void* p);
  void FlushReleases();
  std::size_t LiveBlocks() const { return liveBlocks_; }
  std::size_t QueuedReleases() const { return releaseQueue_.size(); }

  // ---- memory for voices, reserved at load so that rendering never calls the allocator ----
  // Reserves records and buffers for `copies` instances of the voice sub-graph at
  // `templateWord`; released instances return their memory to these reserves.
  void ReserveInstances(std::uint32_t templateWord, int copies);
  // Ends loading: the nodes that start voices reserve their memory, and from here on
  // allocations are counted.
  void FinishLoad();
  // Makes every page of the engine's memory resident (its contents unchanged), so that a
  // render with a deadline never stops on a page fault when a voice first uses its reserve.
  // Call it after FinishLoad; an offline render leaves untouched reserves unmapped instead.
  void TouchMemory();
  // Calls to the system allocator since the song was loaded (0 when the reserves held).
  std::size_t AllocationsWhileRendering() const { return allocationsWhileRendering_; }
  // Marks a block written at load and only read afterwards (sample data): a snapshot of
  // the engine leaves its contents out.
  void MarkConstant(void* block) { constantBlocks_.push_back(block); }

  // ---- graph ----
  Node* CreateNode(int type, int count, std::uint32_t wordIndex, int loadTime);
  Node* InstantiateNode(std::uint32_t wordIndex, int loadTime);
  void ReleaseNode(Node* node);

  bool ControlTick() const { return (sampleClock & 15u) == 1u; }
  const Stereo& Tempo() const { return controllers[0]; }
  std::uint16_t Word(std::uint32_t w) const { return image[w]; }

  // ---- what the synthesizer above the engine provides; set before the graph is built ----
  const NodeTypeTable* types = nullptr;
  DeliverNoteFn deliverNote = nullptr;

  // ---- song ----
  std::vector<std::uint16_t> image;
  PatchHeader header;
  std::vector<std::uint8_t> sequence;     // decoded in place at load
  Node** nodeTable = nullptr;             // constantsEnd entries, by word index
  ProcessPlan plan;                       // specialised process operations, by word
  std::vector<ProgramStep> program;       // the root's node program; empty: the root is pulled
  std::uint32_t* instanceStamps = nullptr;

  // ---- shared render state ----
  std::uint32_t sampleClock = 0;
  Stereo controllers[kControllerEntries] = {};
  RandomState random;
  Voice silentVoice;                      // read by voice nodes evaluated outside any voice
  Voice* currentVoice = &silentVoice;
  std::uint32_t voiceSerial = 0;
  std::uint32_t noteSerial = 0;
  SequenceState seq;
  SampleBanks samples;

  EngineOptions options;
  SpeechSynth* speech = nullptr;          // from the options; null: no speech engine
  RenderProfile* profile = nullptr;       // set while a profile times the nodes (synth/profile.h)
  ProcessFn timedProcess = nullptr;       // set with it: every node built runs through it

  std::atomic<std::uint8_t> renderFinished{0};

 private:
  struct BlockHeader;
  BlockHeader* live_ = nullptr;
  std::size_t liveBlocks_ = 0;
  std::vector<BlockHeader*> releaseQueue_;
  // Node records come from chunks of cache-aligned slots and go back to a free list, so
  // that voices reuse warm memory instead of calling the allocator for every record.
  BlockHeader* freeRecords_ = nullptr;
  std::vector<void*> recordChunks_;
  std::size_t freeRecordCount_ = 0;
  void AddRecordChunk();
  // Released buffers of one size, kept for the next voice that asks for that much or less.
  struct BufferReserve {
    std::size_t bytes;
    BlockHeader* free;
  };
  std::vector<BufferReserve> bufferReserves_;
  std::size_t reservedRecords_ = 0;
  std::size_t reservedBlocks_ = 0;
  bool loaded_ = false;                   // from FinishLoad on, allocations are counted
  std::size_t allocationsWhileRendering_ = 0;
  // Every piece of memory the engine renders in, in the order loading made it: while the
  // reserves hold, blocks only move between the live list and the reserves, so this set
  // stays the same, and two engines loaded from one song have matching sets.
  struct Region {
    char* base;
    std::size_t bytes;
    std::size_t copied;                   // bytes a snapshot keeps: all, or a constant block's header
  };
  std::vector<Region> regions_;
  std::vector<void*> constantBlocks_;
  void RecordRegions();
  // For snapshots: the headers of the buffers waiting in the reserves (sorted), the size
  // of a header, and a header copy marked as handed out before (cleared when handed out).
  std::vector<const char*> WaitingBuffers() const;
  static std::size_t HeaderBytes();
  static void MarkUsed(std::byte* headerCopy);
  friend class EngineSnapshot;
  BufferReserve* ReserveFor(std::size_t bytes);
  BlockHeader* NewBlock(std::size_t bytes);
  std::size_t nextColour_ = 0;            // spreads large blocks over the cache's sets
};

// The process operation a node runs when no profile times it: the plan's, else its type's.
inline ProcessFn OwnProcess(const Engine& e, const Node& n) {
  if (ProcessFn planned = e.plan.For(n.wordIndex); planned && n.type != kConstantType) return planned;
  return e.types->types[n.type].process;
}

// The stamp check every process operation starts with: false when this sample's value
// is already in `out`; otherwise stores the sample clock and returns true.
inline bool BeginSample(Engine& e, Node& n) {
  if (n.stamp == e.sampleClock) return false;
  n.stamp = e.sampleClock;
  return true;
}

// The same for either way of reaching the node. A program's step neither checks nor sets
// the stamp: the program runs it once per sample, and where a call may reach the node
// later in the sample, the program stamps it in a step of its own (engine/program.cpp).
template <Reach reach>
inline bool BeginSample(Engine& e, Node& n) {
  if constexpr (reach == kPulled) return BeginSample(e, n);
  return true;
}

// A step that load wrote as a word, on the node the node table names there now.
inline ProgramStep ResolveStep(const Engine& e, const WordStep& step) {
  return {step.run ? step.run : CallProcess, e.nodeTable[step.word]};
}

// Builds the node graph of a song with the engine's type table: shared constants, the
// constants' nodes, everything the root reaches and the data blocks. Returns the word
// where the sample list starts. The song must have passed the validator. Runs in the
// default floating-point mode.
std::uint32_t BuildGraph(Engine& e, const SongData& song);

}  // namespace exemusic
