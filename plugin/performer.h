// The plugin's audio side, free of any plugin API: it takes the host's timed events and
// renders the loaded engine in its own rhythm of 16-sample control periods, whatever
// block sizes the host asks for, so that the output depends only on the events' times.
//
// An event given at host frame t takes effect at the next control period start at or
// after t (at most 15 samples later). At 44100 Hz nothing else is added: a period is
// rendered when its first frame is needed, and by then every event at or before its
// start has arrived. At any other host rate the engine still renders at 44100 Hz and a
// resampler converts its output; events then take effect Lead() engine samples after
// their time, which keeps them ahead of what the resampler has already consumed (the
// resampler takes its input in bursts).
#pragma once

#include <soxr.h>

#include <cstdint>
#include <memory>

#include "engine/engine.h"

namespace exemusic::plugin {

inline constexpr std::uint32_t kEngineRate = 44100;
inline constexpr std::uint32_t kPeriod = 16;

class Performer {
 public:
  // Sets up the resampler when hostRate is not the engine's rate (allocates: call it off
  // the audio thread).
  explicit Performer(double hostRate);
  ~Performer();
  Performer(const Performer&) = delete;
  Performer& operator=(const Performer&) = delete;

  bool Resampling() const { return resampler_ != nullptr; }
  // Engine samples added to every event's time when resampling.
  std::uint64_t Lead() const { return lead_; }

  // Plays `next` (loaded by LoadPluginSong) from its first sample on, from the next control period; returns the
  // engine that was playing, for the caller to dispose of off the audio thread.
  Engine* Swap(Engine* next);
  Engine* Current() const { return engine_; }

  // Events of the current run, at frame offsets within it, in time order.
  void Midi(std::uint32_t frame, const std::uint8_t* bytes, std::uint32_t size);
  void Tempo(std::uint32_t frame, float beatsPerMinute);

  // Renders the run's frames, applying `gain`, and moves on to the next run. Allocates
  // nothing, takes no lock.
  void Run(float* left, float* right, std::uint32_t frames, float gain);

 private:
  struct Event {
    std::uint64_t time;  // engine sample
    std::uint8_t bytes[3];
    float tempo;         // > 0: a tempo change instead of a MIDI message
  };
  static constexpr std::uint32_t kEventCapacity = 4096;
  static constexpr std::uint32_t kResampledCapacity = 1024;

  static soxr_t NewResampler(double hostRate);
  static std::uint64_t MeasureLead(double hostRate);
  std::uint64_t EngineTime(std::uint32_t frame) const;
  void Push(const Event& event);
  void Deliver(const Event& event);
  void RenderPeriod();
  // Fills out[0..frames) from the engine's own rhythm; `pair` is interleaved.
  void Produce(float* pairs, std::uint32_t frames);
  void RunInMode(float* left, float* right, std::uint32_t frames, float gain);

  Engine* engine_ = nullptr;
  double hostRate_;
  soxr_t resampler_ = nullptr;
  std::uint64_t lead_ = 0;

  std::uint64_t hostPos_ = 0;    // host frames output so far
  std::uint64_t enginePos_ = 0;  // engine samples rendered so far, a multiple of kPeriod

  Event events_[kEventCapacity];
  std::uint32_t eventHead_ = 0, eventCount_ = 0;

  float period_[2 * kPeriod] = {};  // the last period rendered
  std::uint32_t periodRead_ = kPeriod;
  float resampled_[2 * kResampledCapacity] = {};
  std::uint32_t resampledRead_ = 0, resampledCount_ = 0;
  float scratch_[2 * 256] = {};

  float hostTempo_ = 0.0f;      // 0 until the host sends one
  std::uint8_t held_[16][128] = {};
  float lastGain_ = 1.0f;
};

}  // namespace exemusic::plugin
