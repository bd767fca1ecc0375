// The platform's GSM 06.10 decoder for the recordings of the sample list. The sample
// loader reaches it only through the GsmDecodeFn it is given, so tests can stand a fake
// in its place.
#pragma once

#include <cstdint>

#include "../engine/format.h"

namespace exemusic {

// The codec of this platform (libgsm in its WAV49 mode). It accepts only mono GSM in
// 65-byte blocks of 320 samples into 16-bit mono PCM at the same nonzero rate.
std::int32_t DecodeGsm(Engine& e, const GsmSourceFormat& source, const PcmTargetFormat& target,
                       const std::uint8_t* gsm, std::uint32_t bytes, std::int16_t** pcm, std::uint32_t* pcmBytes);

}  // namespace exemusic
