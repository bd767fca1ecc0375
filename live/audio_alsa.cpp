/*
 * Plays the session's output on ALSA's default playback device and feeds it keyboard events from
 * an ALSA sequencer port. OpenAlsa opens the PCM for 44100 Hz interleaved float stereo and hands
 * it to AlsaDevice. After Start, a writer thread pulls one period at a time from the Session and
 * writes it with snd_pcm_writei. When the sequencer opened, a reader thread also turns note and
 * controller events into MidiMessages for Session::PushMidi. Both threads poll the shared stop_
 * flag; Close sets it, joins both threads and only then closes the handles.
 */
#include <alsa/asoundlib.h>

#include <atomic>
#include <thread>

#include "live/audio.h"
#include "live/session.h"

namespace exemusic::live {

namespace {

// Discards every ALSA library message; OpenAlsa installs it so library errors do not print to the
// terminal.
void SilentAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

// Used only when snd_pcm_get_params reports a period of 0.
constexpr std::uint32_t kAlsaPeriod = 256;

// A writer thread pulls a period from the session and writes it (the device paces it); a
// sequencer thread reads keyboard events from the port "exemusic-live:keyboard".
class AlsaDevice : public AudioDevice {
 public:
  // Takes an opened and configured PCM handle, which Close closes.
  AlsaDevice(snd_pcm_t* pcm, std::uint32_t period) : pcm_(pcm), period_(period) {}
  ~AlsaDevice() override { Close(); }

  // Fixed to the rate requested with snd_pcm_set_params in OpenAlsa.
  std::uint32_t Rate() const override { return 44100; }
  std::uint32_t Period() const override { return period_; }

  // Always succeeds: a sequencer that cannot be opened only means there is no keyboard input. The
  // session must stay alive until Close has joined the threads.
  bool Start(Session* session, std::string*) override {
    session_ = session;
    OpenSequencer();
    writer_ = std::thread([this] { Write(); });
    if (seq_) reader_ = std::thread([this] { Read(); });
    return true;
  }

  // A second call, as from the destructor after an explicit Close, finds null handles and
  // unjoinable threads, so it only sets stop_ again.
  void Close() override {
    stop_ = true;
    if (pcm_) snd_pcm_drop(pcm_);
    // The threads are joined before the handles are closed, so neither can use a closed PCM or
    // sequencer.
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
    if (pcm_) snd_pcm_close(pcm_);
    if (seq_) snd_seq_close(seq_);
    pcm_ = nullptr;
    seq_ = nullptr;
  }

  std::string Describe() const override { return "ALSA default device, 44100 Hz, period " + std::to_string(period_); }
  std::uint64_t Xruns() const override { return xruns_.load(); }
  // The writer is an ordinary thread with four periods of the device's buffer before it.
  int RenderPriority() const override { return 10; }
  // lost_ is set only by the writer thread when a failed write cannot be recovered.
  bool Lost(std::string* reason) const override {
    if (!lost_.load()) return false;
    *reason = "the ALSA device failed";
    return true;
  }

 private:
  void Write() {
    // Interleaved stereo: period_ frames of two floats each.
    std::vector<float> buf(std::size_t{period_} * 2);
    while (!stop_.load()) {
      session_->Pull(buf.data(), period_);
      std::uint32_t at = 0;
      // snd_pcm_writei may take fewer frames than offered. at counts the frames written so far,
      // and the buffer offset is 2 * at floats. With a period of 256, a write of 100 frames sends
      // the next write from float 200 with 156 frames.
      while (at < period_ && !stop_.load()) {
        snd_pcm_sframes_t n = snd_pcm_writei(pcm_, buf.data() + 2 * at, period_ - at);
        if (n < 0) {
          // -EPIPE is an underrun; it is counted and then recovered like any other error.
          if (n == -EPIPE) xruns_.fetch_add(1);
          // snd_pcm_recover is called with silent set, so it prints nothing. lost_ stays false
          // when the failure comes from Close stopping the device, so a normal shutdown is not
          // reported as a lost device.
          if (stop_.load() || snd_pcm_recover(pcm_, static_cast<int>(n), 1) < 0) {
            if (!stop_.load()) lost_ = true;
            return;
          }
          // Retries the same remaining frames after recovery.
          continue;
        }
        at += static_cast<std::uint32_t>(n);
      }
    }
  }

  void OpenSequencer() {
    // Opened non-blocking so Read can keep checking stop_ instead of waiting for an event.
    if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0) {
      seq_ = nullptr;
      return;
    }
    snd_seq_set_client_name(seq_, "exemusic-live");
    // Writable and subscribable, so other sequencer clients can connect a keyboard to this port.
    if (snd_seq_create_simple_port(seq_, "keyboard", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                   SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION) < 0) {
      snd_seq_close(seq_);
      seq_ = nullptr;
    }
  }

  void Read() {
    while (!stop_.load()) {
      snd_seq_event_t* ev = nullptr;
      // With no event waiting, the non-blocking input returns an error or no event; the 1 ms sleep
      // keeps the loop from spinning.
      if (snd_seq_event_input(seq_, &ev) < 0 || !ev) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      // The channel is masked to 0..15 and ORed into the low nibble of the status byte.
      const std::uint8_t ch = ev->data.note.channel & 15;
      switch (ev->type) {
        case SND_SEQ_EVENT_NOTEON:
          session_->PushMidi({static_cast<std::uint8_t>(0x90 | ch), ev->data.note.note, ev->data.note.velocity});
          break;
        case SND_SEQ_EVENT_NOTEOFF:
          // Note-off is passed on with velocity 0; the event's release velocity is dropped.
          session_->PushMidi({static_cast<std::uint8_t>(0x80 | ch), ev->data.note.note, 0});
          break;
        case SND_SEQ_EVENT_CONTROLLER:
          // Controller number and value are masked to the 7 bits a MIDI data byte holds.
          session_->PushMidi({static_cast<std::uint8_t>(0xB0 | (ev->data.control.channel & 15)),
                              static_cast<std::uint8_t>(ev->data.control.param & 0x7F),
                              static_cast<std::uint8_t>(ev->data.control.value & 0x7F)});
          break;
        default:
          break;
      }
    }
  }

  snd_pcm_t* pcm_;
  snd_seq_t* seq_ = nullptr;
  std::uint32_t period_;
  Session* session_ = nullptr;
  std::thread writer_, reader_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> lost_{false};
  std::atomic<std::uint64_t> xruns_{0};
};

}  // namespace

std::unique_ptr<AudioDevice> OpenAlsa(const AudioOptions&, std::string* error) {
  // The handler is process-wide and stays installed after this call.
  snd_lib_error_set_handler(SilentAlsaErrors);
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0) < 0) {
    *error = "no ALSA default device";
    return nullptr;
  }
  // Four periods of 256 frames: 23 ms of buffering in the device.
  if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_FLOAT_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 44100, 1, 23220) < 0) {
    // The handle is closed here because no AlsaDevice will own it.
    snd_pcm_close(pcm);
    *error = "the ALSA default device does not take 44100 Hz float stereo";
    return nullptr;
  }
  snd_pcm_uframes_t buffer = 0, period = 0;
  snd_pcm_get_params(pcm, &buffer, &period);
  // Uses the period ALSA actually chose, which can differ from the 256 frames the buffer time
  // implies.
  return std::make_unique<AlsaDevice>(pcm, period ? static_cast<std::uint32_t>(period) : kAlsaPeriod);
}

}  // namespace exemusic::live
