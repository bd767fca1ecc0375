/*
 * Plays a float stereo buffer on the default ALSA device and turns the device's progress into a
 * frame position, with a clock-based fallback. In AlsaOutput, a feeder thread writes the buffer in
 * chunks and publishes how many frames it has written, and Position subtracts the device's queued
 * delay from that count. Playback wraps any AudioOutput, and Start must come before Position. When
 * the device is absent, fails or stalls, Playback drops it for good and counts frames from the
 * clock, continuing from the last position read.
 */
#include "audio_output.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace exemusic {

namespace {

// Installed as the ALSA error handler, so the library's messages are discarded rather than
// printed.
void SilentAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

// A feeder thread writes the buffer to the device; the position is what was written
// minus what still waits in the device.
class AlsaOutput : public AudioOutput {
 public:
  explicit AlsaOutput(snd_pcm_t* pcm) : pcm_(pcm) {}
  ~AlsaOutput() override {
    // stop_ is set first, so a write error the feeder sees ends its loop instead of being
    // recovered. The thread is joined before the handle is closed.
    stop_.store(true);
    if (pcm_) snd_pcm_drop(pcm_);
    if (feeder_.joinable()) feeder_.join();
    if (pcm_) snd_pcm_close(pcm_);
  }

  bool Start(const float* interleaved, std::uint32_t frames) override {
    data_ = interleaved;
    frames_ = frames;
    feeder_ = std::thread([this] { Feed(); });
    return true;
  }

  bool Position(std::uint64_t* frames) override {
    if (failed_.load()) return false;
    std::uint64_t written = written_.load();
    snd_pcm_sframes_t delay = 0;
    // Once every frame has been written, the delay is not queried and the position is the whole
    // written count.
    if (written < frames_) {
      const int err = snd_pcm_delay(pcm_, &delay);
      if (err == -EPIPE || err == -ESTRPIPE) delay = 0;  // an underrun or a suspend: the feeder recovers it
      else if (err < 0) return false;                     // the device is gone
    }
    *frames = written > static_cast<std::uint64_t>(delay) ? written - static_cast<std::uint64_t>(delay) : 0;
    return true;
  }

 private:
  void Feed() {
    std::uint64_t at = 0;
    while (at < frames_ && !stop_.load()) {
      // At most 4096 frames go to each write, so stop_ is checked between chunks.
      snd_pcm_uframes_t chunk = static_cast<snd_pcm_uframes_t>(std::min<std::uint64_t>(4096, frames_ - at));
      snd_pcm_sframes_t n = snd_pcm_writei(pcm_, data_ + 2 * at, chunk);
      if (n < 0) {
        if (stop_.load()) break;
        // With silent set, recovery restarts the stream after an underrun or a suspend. An error
        // it cannot handle marks the output failed, and Position then returns false.
        if (snd_pcm_recover(pcm_, static_cast<int>(n), 1) < 0) {
          failed_.store(true);
          return;
        }
        continue;
      }
      at += static_cast<std::uint64_t>(n);
      written_.store(at);
    }
    // Draining waits for the queued frames to play, unless playback was stopped.
    if (!stop_.load()) snd_pcm_drain(pcm_);
    written_.store(at);
  }

  snd_pcm_t* pcm_;
  const float* data_ = nullptr;
  std::uint64_t frames_ = 0;
  std::thread feeder_;
  std::atomic<std::uint64_t> written_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
};

}  // namespace

std::int64_t SteadyClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::unique_ptr<AudioOutput> OpenAlsaOutput() {
  snd_lib_error_set_handler(SilentAlsaErrors);
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0) < 0) return nullptr;
  if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_FLOAT_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 44100, 1, 200000) < 0) {
    snd_pcm_close(pcm);
    return nullptr;
  }
  return std::make_unique<AlsaOutput>(pcm);
}

Playback::Playback(std::unique_ptr<AudioOutput> device, ClockFn clock) : device_(std::move(device)), clock_(clock) {}

void Playback::Start(const float* interleaved, std::uint32_t frames) {
  frames_ = frames;
  lastMoveNs_ = clock_();
  if (device_ && device_->Start(interleaved, frames)) return;
  FallBack();
}

void Playback::FallBack() {
  device_.reset();
  // The clock continues from the last device position, so the reported position does not jump
  // back.
  fallbackBase_ = last_;
  fallbackStartNs_ = clock_();
}

std::uint64_t Playback::Position() {
  if (device_) {
    std::uint64_t p = 0;
    if (device_->Position(&p)) {
      const std::int64_t now = clock_();
      // The stall timer restarts whenever the position moves, and also once the end is reached, so
      // a finished song never counts as stalled.
      if (p != last_ || p >= frames_) lastMoveNs_ = now;
      last_ = p;
      if (now - lastMoveNs_ < kStallNs) return p;
    }
    FallBack();
  }
  // The position is base + elapsed ns × 44100 / 1e9. For example, 2 s after falling back at frame
  // 88200, it is 88200 + 88200 = 176400.
  last_ = fallbackBase_ + static_cast<std::uint64_t>((clock_() - fallbackStartNs_) * 44100 / 1000000000);
  return last_;
}

}  // namespace exemusic
