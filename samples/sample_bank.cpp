#include "sample_bank.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "../engine/engine.h"

namespace exemusic {

namespace {

// GSM bytes per second for the rates the codec is usually given (rate x 65 / 320,
// rounded down); any other rate keeps the value of the record before.
std::uint32_t GsmByteRate(std::uint32_t rate, std::uint32_t previous) {
  switch (rate) {
    case 11025: return 2239;
    case 22050: return 4478;
    case 44100: return 8957;
    default: return previous;
  }
}

// Upsamples by `ratio` with linear steps from each sample toward the next; the step is
// built by repeated addition, and the last sample is held flat rather than wrapped.
// Frames past `length` are never written.
void FillFrames(Stereo* frames, std::uint32_t length, const std::int16_t* s, std::uint32_t n, std::uint32_t ratio) {
  const double step = 1.0 / static_cast<double>(ratio);
  for (std::uint32_t i = 0; i < n; ++i) {
    const double cur = s[i];
    const double next = i + 1 < n ? s[i + 1] : s[i];
    double a = 0.0;
    for (std::uint32_t k = 0; k < ratio; ++k) {
      const std::uint64_t frame = std::uint64_t{i} * ratio + k;
      if (frame >= length) return;
      const double v = ((next - cur) * a + cur) / 32768.0;
      frames[frame] = Stereo{v, v};
      a += step;
    }
  }
}

}  // namespace

void LoadSampleList(Engine& e, std::uint32_t word, GsmDecodeFn decode) {
  // The formats persist from record to record, as the byte-rate rule needs.
  GsmSourceFormat source;
  PcmTargetFormat target;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(e.image.data());
  std::size_t at = std::size_t{word} * 2;
  for (;;) {
    const std::uint16_t slot = e.image[at / 2];
    if (slot == kEndOfSamples) break;
    const std::uint32_t rate = ReadLE32(bytes + at + 2);
    const std::uint32_t count = ReadLE32(bytes + at + 10);
    const std::uint8_t* data = bytes + at + 14;
    at += 14 + std::size_t{count} + (count & 1u);
    if (slot >= kSampleSlots) continue;

    source.samplesPerSec = rate;
    target.samplesPerSec = rate;
    target.avgBytesPerSec = 2 * rate;
    source.avgBytesPerSec = GsmByteRate(rate, source.avgBytesPerSec);
    std::int16_t* pcm = nullptr;
    std::uint32_t pcmBytes = 0;
    if (decode) decode(e, source, target, data, count, &pcm, &pcmBytes);
    if (!pcm) pcmBytes = 0;  // a failed decode leaves an empty sample

    // Rates above 44100 Hz give a ratio of 0 and so an empty sample, as does a rate of 0.
    const std::uint32_t ratio = rate != 0 ? 44100u / rate : 0u;
    const std::uint32_t length = ratio * pcmBytes / 2;
    auto* buffer = static_cast<Stereo*>(e.BlockAlloc((std::size_t{length} + 1) * sizeof(Stereo)));
    e.samples.slots[slot] = buffer;
    e.MarkConstant(buffer);
    buffer[0] = Stereo::Both(static_cast<double>(length));
    if (pcm) {
      FillFrames(buffer + 1, length, pcm, pcmBytes / 2, ratio);
      e.BlockRelease(pcm);
    }
  }
}

std::uint32_t ScanSoundBank(Engine& e, const std::uint8_t* bytes, std::uint32_t count) {
  if (count == 0) return 0;
  int wave = 0;
  std::uint64_t j = 0;
  while (j + 4 <= count && wave < kDlsWaves) {
    if (std::memcmp(bytes + j, "data", 4) != 0) {
      ++j;
      continue;
    }
    // A chunk cut off by the end of the bytes read keeps only what is there.
    const std::uint64_t available = count > j + 8 ? count - (j + 8) : 0;
    const std::uint32_t size = j + 8 <= count ? ReadLE32(bytes + j + 4) : 0;
    const auto m = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, available));
    auto* frames = static_cast<Stereo*>(e.BlockAlloc(std::size_t{m} * sizeof(Stereo)));
    e.samples.waveLength[wave] = m;
    e.samples.waveData[wave] = frames;
    e.MarkConstant(frames);
    // 16-bit values, each held for two frames; an odd size leaves the last frame at 0.
    const std::uint8_t* p = bytes + j + 8;
    for (std::uint32_t k = 0; k < m / 2; ++k) {
      const double v = static_cast<std::int16_t>(ReadLE16(p + 2 * std::size_t{k})) / 32768.0;
      frames[2 * k] = Stereo{v, v};
      frames[2 * k + 1] = Stereo{v, v};
    }
    ++wave;
    j += 9 + 2 * std::uint64_t{m / 2};
  }
  return count;
}

std::uint32_t ScanSoundBank(Engine& e) {
  const std::vector<std::uint8_t>& bank = e.options.soundBank;
  return ScanSoundBank(e, bank.data(), static_cast<std::uint32_t>(bank.size()));
}

}  // namespace exemusic
