// Helpers the fuzz targets share: reading fields off an input, and rendering any song
// that passes validation within a bounded time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/engine.h"

namespace exemusic::fuzz {

// Reads fields off the front of an input; past its end numbers read as 0 and byte runs
// come back short, so every input decodes to something.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint32_t U32();
  // The next n bytes, or fewer where the input ends.
  std::vector<std::uint8_t> Bytes(std::size_t n);
  std::vector<std::uint8_t> Rest() { return Bytes(size_ - at_); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A song viewing an image and a sequence held elsewhere.
SongData SongOf(const std::vector<std::uint16_t>& image, const PatchHeader& header,
                const std::vector<std::uint8_t>& sequence);

// A bounded render keeps the song's events but cuts its blocks to at most kMaxBlockSize
// samples and its length to at most kMaxBlocks blocks.
inline constexpr std::uint32_t kMaxBlockSize = 64;
inline constexpr std::uint32_t kMaxBlocks = 16;

std::vector<std::uint8_t> ShortenSequence(const std::vector<std::uint8_t>& sequence);

// Called on the first engine after its render, under the render mode, with the song as
// rendered (shortened, its track bytes decoded in e.sequence).
using AfterRender = std::function<void(Engine& e)>;

// Validates the image and the sequence; when both pass, loads the shortened song into
// two fresh engines, renders both, and checks that they agree bit for bit. Returns
// whether the song passed validation.
bool RenderBounded(const SongData& song, const AfterRender& after = nullptr);

// Renders `samples` more samples of a loaded engine the way the render loop does, and
// returns its block memory; for targets that deliver events of their own after a render.
void RenderMore(Engine& e, std::uint32_t samples);

// A short score with notes, chords, controller changes and note-trigger controllers on
// every channel, for targets whose input brings no valid score of its own.
const std::vector<std::uint8_t>& DefaultSequence();

}  // namespace exemusic::fuzz
