// Playing one float stereo buffer at 44100 Hz and reporting the position in frames.
// The default device is reached through ALSA; where there is none (a headless machine)
// or it fails mid-song, a stand-in clock keeps the player's timings.
#pragma once

#include <cstdint>
#include <memory>

namespace exemusic {

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  // Queues the whole buffer at once; playback starts immediately.
  virtual bool Start(const float* interleaved, std::uint32_t frames) = 0;
  // Frames played so far; false when the device has failed.
  virtual bool Position(std::uint64_t* frames) = 0;
};

// The default ALSA device, or null when it cannot be opened.
std::unique_ptr<AudioOutput> OpenAlsaOutput();

// A monotonic clock in nanoseconds.
using ClockFn = std::int64_t (*)();
std::int64_t SteadyClockNs();

// Plays through `device` (may be null) and falls back to the wall clock, continuing from
// the last position read, when the device is missing, reports a failure, or stops
// advancing for kStallNs before the end: a vanished device must not hold the player.
class Playback {
 public:
  static constexpr std::int64_t kStallNs = 3'000'000'000;

  explicit Playback(std::unique_ptr<AudioOutput> device, ClockFn clock = SteadyClockNs);
  void Start(const float* interleaved, std::uint32_t frames);
  std::uint64_t Position();
  bool UsingDevice() const { return device_ != nullptr; }

 private:
  std::unique_ptr<AudioOutput> device_;
  ClockFn clock_;
  std::uint64_t frames_ = 0;
  std::int64_t fallbackStartNs_ = 0;
  std::uint64_t fallbackBase_ = 0;
  std::uint64_t last_ = 0;
  std::int64_t lastMoveNs_ = 0;  // when the device position last changed
  void FallBack();
};

}  // namespace exemusic
