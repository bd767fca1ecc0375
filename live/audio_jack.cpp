/*
 * Connects the session to a running JACK server as a client with two audio outputs and one MIDI
 * input. OpenJack opens the client without starting a server. JackDevice registers the callbacks
 * and ports, and Start activates the client, raises the callback thread's priority when the server
 * is not real-time and connects the outputs. Each period JACK calls Process on its own thread: it
 * parses the period's MIDI into Session::PushMidi, pulls interleaved frames from the Session and
 * splits them into the two port buffers. Xrun and Shutdown touch only xruns_, reason_ and lost_;
 * once lost_ is set, Close no longer calls into the client.
 */
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/thread.h>

#include <cstring>

#include "live/audio.h"
#include "live/session.h"

namespace exemusic::live {

namespace {

// The callback thread's real-time priority when the server runs without real-time scheduling.
constexpr int kOwnPriority = 20;

class JackDevice : public AudioDevice {
 public:
  // The callbacks are registered before jack_activate in Start. A port that fails to register
  // stays null, and Start reports that.
  JackDevice(jack_client_t* client, const AudioOptions& options) : client_(client), options_(options) {
    jack_set_process_callback(client_, &JackDevice::Process, this);
    jack_set_xrun_callback(client_, &JackDevice::Xrun, this);
    jack_on_info_shutdown(client_, &JackDevice::Shutdown, this);
    out_[0] = jack_port_register(client_, "out_left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    out_[1] = jack_port_register(client_, "out_right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    midi_ = jack_port_register(client_, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    // Reserves four times the current period in interleaved stereo. For a 256-frame period that is
    // 2048 floats, enough for periods of up to 1024 frames; Process checks the period against this
    // size on every call.
    interleaved_.resize(std::size_t{jack_get_buffer_size(client_)} * 2 * 4);
  }
  ~JackDevice() override { Close(); }

  std::uint32_t Rate() const override { return jack_get_sample_rate(client_); }
  std::uint32_t Period() const override { return jack_get_buffer_size(client_); }

  // session_ is set before activation because Process dereferences it from the first callback on.
  bool Start(Session* session, std::string* error) override {
    if (!out_[0] || !out_[1] || !midi_) {
      *error = "JACK: cannot register the ports";
      return false;
    }
    session_ = session;
    if (jack_activate(client_) != 0) {
      *error = "JACK: cannot activate the client";
      return false;
    }
    active_ = true;
    // A server started without real-time scheduling leaves its clients' threads ordinary;
    // ours asks for it anyway (it keeps the period on a busy machine; without the
    // privilege nothing changes).
    if (!jack_is_realtime(client_)) jack_acquire_real_time_scheduling(jack_client_thread_id(client_), kOwnPriority);
    // Ports named with --connect take precedence; otherwise, unless --no-connect was given, the
    // first two physical playback ports are used.
    std::vector<std::string> targets = options_.ports;
    if (targets.empty() && options_.connect) {
      const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput);
      // The array is null-terminated and owned by JACK, so it is released with jack_free.
      for (int i = 0; ports && ports[i] && i < 2; ++i) targets.push_back(ports[i]);
      if (ports) jack_free(ports);
    }
    // out_left goes to the first target and out_right to the second; a single target connects only
    // the left output. On failure the client stays active, and Close deactivates it.
    for (std::size_t i = 0; i < targets.size() && i < 2; ++i) {
      if (jack_connect(client_, jack_port_name(out_[i]), targets[i].c_str()) != 0) {
        *error = "JACK: cannot connect to '" + targets[i] + "'";
        return false;
      }
    }
    return true;
  }

  // Once the server has shut down, the client is neither deactivated nor closed; the pointer is
  // only cleared.
  void Close() override {
    if (!client_) return;
    if (active_ && !lost_.load()) jack_deactivate(client_);
    if (!lost_.load()) jack_client_close(client_);
    client_ = nullptr;
  }

  std::string Describe() const override {
    return std::string("JACK server '") + (getenv("JACK_DEFAULT_SERVER") ? getenv("JACK_DEFAULT_SERVER") : "default") +
           "', " + std::to_string(Rate()) + " Hz, period " + std::to_string(Period());
  }
  std::uint64_t Xruns() const override { return xruns_.load(); }
  // With a real-time callback at priority 70 the render thread gets 69. Without real-time
  // scheduling it gets kOwnPriority - 1, which is 19, and never less than 1.
  int RenderPriority() const override {
    // A real-time server gives its clients' threads a priority of its own choosing, below
    // its own; a render thread above it would hold the callback past the period's end.
    const int callback = jack_is_realtime(client_) ? jack_client_real_time_priority(client_) : kOwnPriority;
    return callback > 1 ? callback - 1 : 1;
  }
  // Reports -1 once the client is closed or the server is gone.
  double DspLoad() const override { return client_ && !lost_.load() ? jack_cpu_load(client_) : -1; }
  bool Lost(std::string* reason) const override {
    if (!lost_.load()) return false;
    *reason = reason_;
    return true;
  }

 private:
  // MIDI events are handed over before audio is pulled. parser_ keeps its state from one event and
  // one period to the next, and calls the lambda once per complete channel message.
  static int Process(jack_nframes_t frames, void* arg) {
    auto& d = *static_cast<JackDevice*>(arg);
    void* midi = jack_port_get_buffer(d.midi_, frames);
    const jack_nframes_t events = jack_midi_get_event_count(midi);
    for (jack_nframes_t i = 0; i < events; ++i) {
      jack_midi_event_t ev;
      // An event that cannot be read is skipped, and the rest of the period's events are still
      // delivered.
      if (jack_midi_event_get(&ev, midi, i) != 0) continue;
      d.parser_.Feed(ev.buffer, ev.size, [&](std::uint8_t s, std::uint8_t a, std::uint8_t b) {
        d.session_->PushMidi(MidiMessage{s, a, b});
      });
    }
    auto* left = static_cast<float*>(jack_port_get_buffer(d.out_[0], frames));
    auto* right = static_cast<float*>(jack_port_get_buffer(d.out_[1], frames));
    // If the period exceeds the reserved buffer, this period is silent and nothing is resized or
    // allocated inside the callback.
    if (2 * std::size_t{frames} > d.interleaved_.size()) {  // the period grew beyond what was reserved
      std::memset(left, 0, frames * sizeof(float));
      std::memset(right, 0, frames * sizeof(float));
      return 0;
    }
    float* buf = d.interleaved_.data();
    // Pull fills frames × 2 interleaved floats, which are then split between the left and right
    // buffers.
    d.session_->Pull(buf, frames);
    for (jack_nframes_t i = 0; i < frames; ++i) {
      left[i] = buf[2 * i];
      right[i] = buf[2 * i + 1];
    }
    return 0;
  }
  static int Xrun(void* arg) {
    static_cast<JackDevice*>(arg)->xruns_.fetch_add(1);
    return 0;
  }
  // reason_ is written before lost_ is stored, so a reader that sees lost_ set, as Lost does, also
  // finds the reason.
  static void Shutdown(jack_status_t, const char* reason, void* arg) {
    auto& d = *static_cast<JackDevice*>(arg);
    d.reason_ = reason ? reason : "the server stopped";
    d.lost_.store(true);
  }

  jack_client_t* client_;
  AudioOptions options_;
  jack_port_t* out_[2] = {};
  jack_port_t* midi_ = nullptr;
  Session* session_ = nullptr;
  MidiParser parser_;
  std::vector<float> interleaved_;
  std::atomic<std::uint64_t> xruns_{0};
  std::atomic<bool> lost_{false};
  std::string reason_;
  bool active_ = false;
};

void SilentJackMessage(const char*) {}

}  // namespace

std::unique_ptr<AudioDevice> OpenJack(const AudioOptions& options, std::string* error) {
  jack_set_error_function(SilentJackMessage);
  jack_set_info_function(SilentJackMessage);
  jack_status_t status;
  // JackNoStartServer makes the open fail when no server runs instead of launching one. With
  // --jack-name, JackUseExactName makes a taken name fail instead of being altered.
  const int flags = JackNoStartServer | (options.exactName ? JackUseExactName : 0);
  jack_client_t* client = jack_client_open(options.clientName.c_str(), static_cast<jack_options_t>(flags), &status);
  // A null client is reported as a taken name when the status says so, and as no server in every
  // other case.
  if (!client) {
    *error = (status & JackNameNotUnique) ? "the JACK client name '" + options.clientName + "' is taken"
                                          : std::string("no JACK server is running");
    return nullptr;
  }
  return std::make_unique<JackDevice>(client, options);
}

}  // namespace exemusic::live
