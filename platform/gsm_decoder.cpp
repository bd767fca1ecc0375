/*
 * Wraps a libgsm codec state in WAV49 mode and decodes a whole GSM recording into 16-bit PCM in
 * engine memory. DecodeGsm checks that both formats match the one layout it handles, then makes a
 * fresh GsmStream whose state runs on across the blocks of this recording, and decodes each whole
 * block in order.
 */
#include "gsm_decoder.h"

#include <gsm.h>

#include "../engine/engine.h"

namespace exemusic {

namespace {

bool Supported(const GsmSourceFormat& s, const PcmTargetFormat& t) {
  return s.formatTag == 0x0031 && s.channels == 1 && s.blockAlign == kGsmBlockBytes &&
         s.samplesPerBlock == kGsmBlockSamples && s.samplesPerSec != 0 && t.formatTag == 0x0001 &&
         t.channels == 1 && t.bitsPerSample == 16 && t.blockAlign == 2 && t.samplesPerSec == s.samplesPerSec;
}

}  // namespace

GsmStream::GsmStream() : handle_(gsm_create()) {
  // WAV49 mode is set at creation, before any block passes through the state.
  int one = 1;
  if (handle_) gsm_option(handle_, GSM_OPT_WAV49, &one);
}

GsmStream::~GsmStream() {
  if (handle_) gsm_destroy(handle_);
}

// A block holds a 33-byte frame and a 32-byte frame that share the nibble at byte 32.
void GsmStream::DecodeBlock(const std::uint8_t* block, std::int16_t* out) {
  auto* in = const_cast<gsm_byte*>(block);  // the codec only reads its input
  gsm_decode(handle_, in, out);
  // The second frame starts at byte 33 and fills samples 160 onward, half of the 320-sample block.
  gsm_decode(handle_, in + 33, out + 160);
}

void GsmStream::EncodeBlock(const std::int16_t* in, std::uint8_t* block) {
  auto* samples = const_cast<gsm_signal*>(in);  // the codec only reads its input
  gsm_encode(handle_, samples, block);
  // On encoding, the second frame is written from byte 32, the byte it shares with the first.
  gsm_encode(handle_, samples + 160, block + 32);
}

std::int32_t DecodeGsm(Engine& e, const GsmSourceFormat& source, const PcmTargetFormat& target,
                       const std::uint8_t* gsm, std::uint32_t bytes, std::int16_t** pcm, std::uint32_t* pcmBytes) {
  *pcm = nullptr;
  *pcmBytes = 0;
  // On any failure the outputs stay null and zero.
  if (!Supported(source, target)) return kDecodeFailed;
  GsmStream stream;
  if (!stream.Ok()) return kDecodeFailed;
  // A trailing partial block is dropped: 200 bytes give 3 blocks of 65, leaving 5 bytes unused.
  const std::uint32_t blocks = bytes / kGsmBlockBytes;
  // Each block needs 640 bytes, so at most 6710886 blocks pass.
  if (blocks > 0xFFFFFFFFu / (kGsmBlockSamples * 2)) return kDecodeFailed;  // the byte count must fit 32 bits
  const std::uint32_t size = blocks * kGsmBlockSamples * 2;
  auto* out = static_cast<std::int16_t*>(e.BlockAlloc(size));
  for (std::uint32_t b = 0; b < blocks; ++b)
    stream.DecodeBlock(gsm + std::size_t{b} * kGsmBlockBytes, out + std::size_t{b} * kGsmBlockSamples);
  *pcm = out;
  *pcmBytes = size;
  return kDecodeOk;
}

}  // namespace exemusic
