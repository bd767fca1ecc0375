// A MIDI file's ticks as song samples: the tempo map (or the SMPTE frame rate) walked in
// exact integer arithmetic. The score importer places events with it, and a live take is
// written with it so that it imports to the blocks it was heard at.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace exemusic::score {

class TimeMap {
 public:
  using u128 = unsigned __int128;
  static constexpr std::uint32_t kDefaultTempo = 500000;  // microseconds per quarter note: 120 beats per minute
  static constexpr std::uint32_t kSampleRate = 44100;

  // `tempos`: (tick, microseconds per quarter note), sorted by tick.
  TimeMap(std::uint16_t division, std::vector<std::pair<std::uint64_t, std::uint32_t>> tempos)
      : division_(division), tempos_(std::move(tempos)) {
    if (division & 0x8000) {
      int fps = -static_cast<std::int8_t>(division >> 8);
      fpsNum_ = fps == 29 ? 30000 : static_cast<std::uint64_t>(fps);  // 29 stands for 29.97 drop-frame
      fpsDen_ = fps == 29 ? 1001 : 1;
      ticksPerFrame_ = division & 0xFF;
    }
  }

  // Samples since the start as the fraction *num / *den.
  void At(std::uint64_t tick, u128* num, u128* den) const {
    if (division_ & 0x8000) {
      *num = u128{tick} * kSampleRate * fpsDen_;
      *den = u128{fpsNum_} * ticksPerFrame_;
      return;
    }
    u128 micro = 0;  // microseconds times the division
    std::uint64_t at = 0;
    std::uint32_t tempo = kDefaultTempo;
    for (const auto& [t, us] : tempos_) {
      if (t >= tick) break;
      micro += u128{t - at} * tempo;
      at = t;
      tempo = us;
    }
    micro += u128{tick - at} * tempo;
    *num = micro * kSampleRate;
    *den = u128{division_} * 1000000u;
  }

  std::uint64_t Samples(std::uint64_t tick) const {
    u128 num, den;
    At(tick, &num, &den);
    return static_cast<std::uint64_t>(num / den);
  }

  // The nearest block start.
  std::uint64_t Block(std::uint64_t tick, std::uint32_t blockSize) const {
    u128 num, den;
    At(tick, &num, &den);
    return static_cast<std::uint64_t>((2 * num + den * blockSize) / (2 * den * blockSize));
  }

  double Beats(std::uint64_t tick) const { return (division_ & 0x8000) ? 0.0 : static_cast<double>(tick) / division_; }

 private:
  std::uint16_t division_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> tempos_;
  std::uint64_t fpsNum_ = 0, fpsDen_ = 1, ticksPerFrame_ = 1;
};

}  // namespace exemusic::score
