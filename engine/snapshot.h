// A copy of an engine's render state between two blocks, which another engine loaded from
// the same song (with the same options) takes over exactly: it then renders the samples
// the first would have rendered. A player keeps a few to jump back without rendering the
// song again from its start.
//
// Everything the engine renders in is copied: node records and their work buffers, voices,
// the sequence position, the random generators, the controller table, the sample clock.
// Sample data written at load (recordings, sound-bank waves, speech) is the same in both
// engines and is left out. The copy holds addresses of the first engine; restoring moves
// every one of them to the matching place of the second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine.h"

namespace exemusic {

class EngineSnapshot {
 public:
  // Copies `e`'s state; call it between blocks (after RenderBlockSamples). False, and
  // empty, when the engine has called the allocator since its load (its memory is no
  // longer the memory loading made) or a profile times it. Reuses its storage.
  bool Take(const Engine& e);
  // Makes `target` continue exactly as the engine the snapshot was taken from. `target`
  // must be loaded from the same song with the same options and have no profile attached;
  // what it rendered before does not matter. False, leaving it untouched, when its
  // memory does not match the snapshot's.
  bool RestoreInto(Engine& target) const;

  bool Empty() const { return bytes_.empty(); }
  std::uint32_t SampleClock() const { return fields_.sampleClock; }
  std::size_t Bytes() const { return bytes_.size(); }

 private:
  // Where the source engine's addresses lie: one range per memory region, then the
  // patch image, the sequence and the engine object itself.
  struct Range {
    std::uintptr_t start, end;
    std::size_t index;
  };
  struct Fields {
    std::uint32_t sampleClock = 0;
    RandomState random;
    Voice silentVoice;
    Voice* currentVoice = nullptr;
    std::uint32_t voiceSerial = 0, noteSerial = 0;
    std::uint32_t blockSize = 0;
    std::size_t cursor = 0;
    std::uint32_t triggerValues[16][16] = {};
    void* live = nullptr;
    std::size_t liveBlocks = 0;
    void* freeRecords = nullptr;
    std::size_t freeRecordCount = 0;
  };
  std::uintptr_t Relocate(std::uintptr_t v, const std::vector<std::uintptr_t>& targetBase) const;

  std::vector<Range> ranges_;                 // sorted by start
  std::uintptr_t lowest_ = 0, highest_ = 0;
  std::vector<std::size_t> regionBytes_, regionCopied_;
  std::size_t imageWords_ = 0, sequenceBytes_ = 0;
  std::vector<std::byte> bytes_;              // the regions' copied bytes, in region order
  std::vector<Stereo> controllers_;
  std::vector<std::uint32_t> trackNextEvent_, trackNextTime_;
  std::vector<void*> reserveFree_;            // the head of each buffer reserve's free list
  Fields fields_;
};

}  // namespace exemusic
