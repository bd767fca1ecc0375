// The platform's GSM 06.10 codec (libgsm in its WAV49 mode) for the recordings of the
// sample list: the decoder the sample loader is given (through a GsmDecodeFn, so tests
// can stand a fake in its place), and the stream the compiler encodes recordings with.
#pragma once

#include <cstdint>

#include "../engine/format.h"

struct gsm_state;

namespace exemusic {

// One codec state per stream: the packing alternates between the two frames of a block,
// and the codec's filters run on across blocks.
class GsmStream {
 public:
  GsmStream();
  ~GsmStream();
  GsmStream(const GsmStream&) = delete;
  GsmStream& operator=(const GsmStream&) = delete;
  bool Ok() const { return handle_ != nullptr; }
  // One block: kGsmBlockBytes bytes to kGsmBlockSamples samples, and back.
  void DecodeBlock(const std::uint8_t* block, std::int16_t* out);
  void EncodeBlock(const std::int16_t* in, std::uint8_t* block);

 private:
  gsm_state* handle_;
};

// The codec of this platform (libgsm in its WAV49 mode). It accepts only mono GSM in
// 65-byte blocks of 320 samples into 16-bit mono PCM at the same nonzero rate.
std::int32_t DecodeGsm(Engine& e, const GsmSourceFormat& source, const PcmTargetFormat& target,
                       const std::uint8_t* gsm, std::uint32_t bytes, std::int16_t** pcm, std::uint32_t* pcmBytes);

}  // namespace exemusic
