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

// Puts standard input, when it is a terminal, into non-canonical, non-echo mode with
// reads that return at once, until RestoreTerminal (called at exit too). `leave`, if
// given, is written to standard output when the terminal is restored (a screen's end).
// False when standard input is not a terminal.
bool EnterRawInput(const char* leave = nullptr);
void RestoreTerminal();
// True when a byte (or the end of input) can be read from standard input within `ms`.
bool InputReadyWithin(int ms);

// Writes bytes to standard output at once.
void Print(const char* text);

}  // namespace exemusic
