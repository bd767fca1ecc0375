// The console: Esc detection on a terminal, restored on every way out.
#pragma once

namespace exemusic {

// SIGINT, SIGTERM, SIGHUP and SIGQUIT restore the terminal, remove the temporary file of
// an output being written, and end the process by the same signal. Idempotent.
void InstallSignalCleanup();

// Puts standard input, when it is a terminal, into non-canonical, non-echo mode and
// restores it at exit and on the signals above (installing their cleanup in any case).
class EscWatcher {
 public:
  EscWatcher();
  ~EscWatcher();
  // True once a lone Esc byte has arrived (escape sequences of other keys are skipped).
  bool EscPressed();

 private:
  bool watching_ = true;
  bool pressed_ = false;
};

// Writes bytes to standard output at once.
void Print(const char* text);

}  // namespace exemusic
