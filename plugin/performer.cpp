#include "performer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/render.h"
#include "engine/sequence.h"
#include "voices/voice_manager.h"

namespace exemusic::plugin {

namespace {
constexpr int kAllSoundOff = 120;
constexpr int kAllNotesOff = 123;
}  // namespace

soxr_t Performer::NewResampler(double hostRate) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t error = nullptr;
  soxr_t resampler = soxr_create(kEngineRate, hostRate, 2, &error, &io, &quality, nullptr);
  if (error || !resampler) return nullptr;
  // A second of silence, so that the resampler has grown its buffers before the first run;
  // its output until then is silence anyway.
  float silence[2 * kPeriod] = {};
  std::vector<float> out(2 * kResampledCapacity);
  for (std::uint32_t i = 0; i < kEngineRate / kPeriod; ++i) {
    std::size_t used = 0, made = 0;
    soxr_process(resampler, silence, kPeriod, &used, out.data(), kResampledCapacity, &made);
  }
  return resampler;
}

std::uint64_t Performer::MeasureLead(double hostRate) {
  // The resampler takes its input in bursts: find how far ahead of a host frame's own time
  // the engine has rendered when that frame is made, over two seconds of a twin resampler
  // fed exactly as Produce feeds the real one.
  soxr_t twin = NewResampler(hostRate);
  if (!twin) return 0;
  float silence[2 * kPeriod] = {};
  std::vector<float> out(2 * kResampledCapacity);
  std::uint64_t rendered = 0;
  double ahead = 0.0;
  std::size_t made = 0, read = 0;
  for (std::uint64_t host = 0; host < 2 * static_cast<std::uint64_t>(hostRate); ++host, ++read) {
    while (read == made) {
      std::size_t used = 0;
      soxr_process(twin, silence, kPeriod, &used, out.data(), kResampledCapacity, &made);
      rendered += kPeriod;
      read = 0;
    }
    ahead = std::max(ahead, static_cast<double>(rendered) - static_cast<double>(host) * kEngineRate / hostRate);
  }
  soxr_delete(twin);
  // A margin for rates whose pattern is longer than the measurement, in whole periods.
  return (static_cast<std::uint64_t>(ahead) / kPeriod + 4) * kPeriod;
}

Performer::Performer(double hostRate) : hostRate_(hostRate) {
  if (hostRate == kEngineRate) return;
  resampler_ = NewResampler(hostRate);
  if (resampler_) lead_ = MeasureLead(hostRate);
}

Performer::~Performer() {
  if (resampler_) soxr_delete(resampler_);
}

Engine* Performer::Swap(Engine* next) {
  Engine* previous = engine_;
  engine_ = next;
  if (next && hostTempo_ > 0.0f) next->controllers[0] = Stereo::Both(static_cast<double>(hostTempo_));
  std::memset(held_, 0, sizeof held_);
  return previous;
}

std::uint64_t Performer::EngineTime(std::uint32_t frame) const {
  const std::uint64_t host = hostPos_ + frame;
  if (!resampler_) return host;
  return static_cast<std::uint64_t>(static_cast<double>(host) * kEngineRate / hostRate_) + lead_;
}

void Performer::Push(const Event& event) {
  // A full queue (thousands of events within one run) drops the newest.
  if (eventCount_ == kEventCapacity) return;
  events_[(eventHead_ + eventCount_) % kEventCapacity] = event;
  ++eventCount_;
}

void Performer::Midi(std::uint32_t frame, const std::uint8_t* bytes, std::uint32_t size) {
  // Notes and controllers; the song has no use for the other messages.
  if (size != 3) return;
  const std::uint8_t kind = bytes[0] & 0xF0;
  if (kind != 0x80 && kind != 0x90 && kind != 0xB0) return;
  Push(Event{EngineTime(frame), {bytes[0], bytes[1], bytes[2]}, 0.0f});
}

void Performer::Tempo(std::uint32_t frame, float beatsPerMinute) {
  if (!(beatsPerMinute > 0.0f)) return;
  Push(Event{EngineTime(frame), {0, 0, 0}, beatsPerMinute});
}

void Performer::Deliver(const Event& event) {
  if (event.tempo > 0.0f) {
    hostTempo_ = event.tempo;
    if (engine_) engine_->controllers[0] = Stereo::Both(static_cast<double>(event.tempo));
    return;
  }
  const int channel = event.bytes[0] & 0x0F;
  const std::uint8_t kind = event.bytes[0] & 0xF0;
  const std::uint8_t note = event.bytes[1] & 0x7F, value = event.bytes[2] & 0x7F;
  if (!engine_) return;
  if (kind == 0x90 && value > 0) {
    DeliverNote(*engine_, channel, note, value, true);
    held_[channel][note] = 1;
  } else if (kind == 0x80 || kind == 0x90) {
    DeliverNote(*engine_, channel, note, 0, false);
    held_[channel][note] = 0;
  } else {
    SetController(*engine_, channel, value, note);
    // Hosts send these when the transport stops: release what the channel still holds.
    if (note == kAllSoundOff || note == kAllNotesOff) {
      for (int n = 0; n < 128; ++n) {
        if (!held_[channel][n]) continue;
        DeliverNote(*engine_, channel, static_cast<std::uint32_t>(n), 0, false);
        held_[channel][n] = 0;
      }
    }
  }
}

void Performer::RenderPeriod() {
  while (eventCount_ > 0 && events_[eventHead_].time <= enginePos_) {
    Deliver(events_[eventHead_]);
    eventHead_ = (eventHead_ + 1) % kEventCapacity;
    --eventCount_;
  }
  if (engine_) {
    RenderBlockSamples(*engine_, period_);
  } else {
    std::fill(std::begin(period_), std::end(period_), 0.0f);
  }
  enginePos_ += kPeriod;
  periodRead_ = 0;
}

void Performer::Produce(float* pairs, std::uint32_t frames) {
  while (frames > 0) {
    const float* from;
    std::uint32_t count;
    if (!resampler_) {
      if (periodRead_ == kPeriod) RenderPeriod();
      from = period_ + 2 * periodRead_;
      count = std::min(frames, kPeriod - periodRead_);
      periodRead_ += count;
    } else {
      if (resampledRead_ == resampledCount_) {
        RenderPeriod();
        std::size_t used = 0, made = 0;
        soxr_process(resampler_, period_, kPeriod, &used, resampled_, kResampledCapacity, &made);
        resampledRead_ = 0;
        resampledCount_ = static_cast<std::uint32_t>(made);
        continue;
      }
      from = resampled_ + 2 * resampledRead_;
      count = std::min(frames, resampledCount_ - resampledRead_);
      resampledRead_ += count;
    }
    std::memcpy(pairs, from, count * 2 * sizeof(float));
    pairs += 2 * count;
    frames -= count;
  }
}

__attribute__((noinline)) void Performer::RunInMode(float* left, float* right, std::uint32_t frames, float gain) {
  constexpr std::uint32_t kChunk = sizeof scratch_ / sizeof scratch_[0] / 2;
  const float from = lastGain_;
  const float step = frames > 0 ? (gain - from) / static_cast<float>(frames) : 0.0f;
  for (std::uint32_t done = 0; done < frames;) {
    const std::uint32_t count = std::min(kChunk, frames - done);
    Produce(scratch_, count);
    for (std::uint32_t i = 0; i < count; ++i) {
      // A steady gain multiplies every sample by the same value; a changed one ramps
      // over the run, so that automation does not click.
      const float g = gain == from ? gain : from + step * static_cast<float>(done + i);
      left[done + i] = scratch_[2 * i] * g;
      right[done + i] = scratch_[2 * i + 1] * g;
    }
    done += count;
  }
  lastGain_ = gain;
  hostPos_ += frames;
}

void Performer::Run(float* left, float* right, std::uint32_t frames, float gain) {
  RenderModeGuard mode;
  RunInMode(left, right, frames, gain);
}

}  // namespace exemusic::plugin
