// Writes the words of a patch image: node records into the graph region, and after it, in
// their order, the constants, the pattern table, the data blocks, the sample records and
// the end marker. The one writer of images: PatchBuilder and the patch compiler both emit
// through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "../../engine/format.h"

namespace exemusic {

class ImageWriter {
 public:
  explicit ImageWriter(std::vector<std::uint16_t>& image) : img_(image) {}

  // The node record at word `at` of the graph region (already sized): head word, input
  // words, parameter words.
  void Node(std::uint32_t at, int type, std::span<const std::uint16_t> inputs, std::span<const std::uint16_t> params,
            bool loadTime, bool bit7 = false) {
    img_[at] = MakeHead(type, static_cast<int>(inputs.size()), loadTime, bit7);
    for (std::size_t k = 0; k < inputs.size(); ++k) img_[at + 1 + k] = inputs[k];
    for (std::size_t k = 0; k < params.size(); ++k) img_[at + 1 + inputs.size() + k] = params[k];
  }

  void Word(std::uint16_t w) { img_.push_back(w); }
  // Two words, the low one first.
  void Word32(std::uint32_t v) {
    Word(static_cast<std::uint16_t>(v & 0xFFFF));
    Word(static_cast<std::uint16_t>(v >> 16));
  }
  // A single's bits (a constant's lane).
  void Single(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    Word32(bits);
  }
  // Bytes two to a word, the first in the low byte; an odd count ends with `pad`.
  void Bytes(std::span<const std::uint8_t> bytes, std::uint8_t pad = 0) {
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
      const std::uint8_t hi = i + 1 < bytes.size() ? bytes[i + 1] : pad;
      Word(static_cast<std::uint16_t>(bytes[i] | (hi << 8)));
    }
  }
  // A data block: its owner's word, its byte count, its bytes.
  void DataBlock(std::uint16_t owner, std::span<const std::uint8_t> bytes, std::uint8_t pad = 0) {
    Word(owner);
    Word(static_cast<std::uint16_t>(bytes.size()));
    Bytes(bytes, pad);
  }
  // A sample record: slot, sample rate, GSM byte rate, byte count, the GSM bytes.
  void SampleRecord(std::uint16_t slot, std::uint32_t rate, std::uint32_t byteRate, std::span<const std::uint8_t> gsm,
                    std::uint8_t pad = 0) {
    Word(slot);
    Word32(rate);
    Word32(byteRate);
    Word32(static_cast<std::uint32_t>(gsm.size()));
    Bytes(gsm, pad);
  }
  void EndOfSamples() { Word(kEndOfSamples); }

 private:
  std::vector<std::uint16_t>& img_;
};

}  // namespace exemusic
