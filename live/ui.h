// The terminal screen of exemusic-live: transport, position, loop, a meter per channel
// with mute and solo, loads, xruns and the last event; keys act on the session.
#pragma once

#include <cstdint>
#include <string>

#include "live/session.h"

namespace exemusic::live {

enum class UiAction { kNone, kQuit };

class Ui {
 public:
  // Takes over the terminal (raw keys, alternate screen) until destroyed; the terminal
  // is given back also when the process ends by a signal.
  Ui(const std::string& song, const std::string& output);
  ~Ui();
  Ui(const Ui&) = delete;
  Ui& operator=(const Ui&) = delete;

  void Note(const std::string& text);      // the last event line
  void SetError(const std::string& text);  // a compile error, shown until cleared
  // Handles pending keys and redraws (at most 25 times a second).
  UiAction Frame(Session& session, const SessionStatus& status, std::uint64_t xruns, double dspLoad);

 private:
  UiAction Key(Session& session, const SessionStatus& status);
  void Draw(Session& session, const SessionStatus& status, std::uint64_t xruns, double dspLoad);

  std::string song_, output_, note_, error_;
  int cursor_ = 0;
  float meters_[16] = {};
  float outMeters_[2] = {};
  double lastDraw_ = 0;
};

// "1:02.5" for a sample count.
std::string Clock(std::uint64_t samples);

}  // namespace exemusic::live
