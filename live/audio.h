// The sound device of a live session: a JACK client with two outputs and a MIDI input,
// or, without a JACK server, ALSA's default device with an ALSA sequencer input port.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace exemusic::live {

class Session;

struct AudioOptions {
  bool connect = true;                  // connect the outputs to the system's playback ports
  std::vector<std::string> ports;       // explicit ports to connect to (--connect A,B)
  std::string clientName = "exemusic-live";
  bool exactName = false;               // true: fail rather than take another name
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  // The rate and period the session must render for.
  virtual std::uint32_t Rate() const = 0;
  virtual std::uint32_t Period() const = 0;
  // Starts pulling from the session and feeding it keyboard messages.
  virtual bool Start(Session* session, std::string* error) = 0;
  virtual void Close() = 0;
  // "JACK (server 'x', 48000 Hz, period 256)" and the like.
  virtual std::string Describe() const = 0;
  // Overruns and underruns the device reported.
  virtual std::uint64_t Xruns() const = 0;
  // Load of the device's processing, percent, when it reports one (JACK), else -1.
  virtual double DspLoad() const { return -1; }
  // The real-time priority the session's render thread asks for: just below the thread
  // that pulls, so that rendering never preempts the output's own deadline.
  virtual int RenderPriority() const = 0;
  // Set once the server or device has gone away; *reason says why.
  virtual bool Lost(std::string* reason) const = 0;
};

// A JACK client, or null (with *error) when no server answers.
std::unique_ptr<AudioDevice> OpenJack(const AudioOptions& options, std::string* error);
// ALSA's default device at 44100 Hz, or null (with *error).
std::unique_ptr<AudioDevice> OpenAlsa(const AudioOptions& options, std::string* error);

// Turns the bytes of MIDI messages (with running status) into channel messages.
class MidiParser {
 public:
  // Calls emit(status, data1, data2) for each complete note-on, note-off or controller.
  template <class F>
  void Feed(const std::uint8_t* bytes, std::size_t n, F&& emit) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t b = bytes[i];
      if (b >= 0xF8) continue;  // real-time bytes may come anywhere
      if (b & 0x80) {
        status_ = b < 0xF0 ? b : 0;
        count_ = 0;
        continue;
      }
      if (!status_) continue;
      data_[count_++] = b;
      const int needed = ((status_ & 0xF0) == 0xC0 || (status_ & 0xF0) == 0xD0) ? 1 : 2;
      if (count_ < needed) continue;
      count_ = 0;
      const int kind = status_ & 0xF0;
      if (kind == 0x80 || kind == 0x90 || kind == 0xB0) emit(status_, data_[0], data_[1]);
    }
  }

 private:
  std::uint8_t status_ = 0;
  std::uint8_t data_[2] = {};
  int count_ = 0;
};

}  // namespace exemusic::live
