/*
 * Switches the terminal to non-canonical, no-echo input so a single Esc can be read during
 * playback. The terminal is restored at exit, on a handled signal, or when the watcher is
 * destroyed. The saved settings and the text printed on leaving are static and shared by
 * RestoreTerminal, EnterRawInput and the signal handler. termiosSaved makes restoring happen at
 * most once per entry. The signal handler also removes any partial output file, then raises the
 * signal again under its default action.
 */
#include "terminal.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/wav_file.h"

namespace exemusic {

namespace {

struct termios savedTermios;
volatile sig_atomic_t termiosSaved = 0;
const char* leaveText = nullptr;

// After cleanup the default action is put back and the signal raised again, so the process ends as
// that signal would have ended it.
void OnSignal(int sig) {
  RestoreTerminal();
  RemovePartialFile();
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void RestoreTerminal() {
  if (!termiosSaved) return;
  termiosSaved = 0;
  tcsetattr(STDIN_FILENO, TCSANOW, &savedTermios);
  if (leaveText) (void)!write(STDOUT_FILENO, leaveText, std::strlen(leaveText));
}

bool EnterRawInput(const char* leave) {
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &savedTermios) != 0) return false;
  struct termios raw = savedTermios;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  // With VMIN and VTIME at zero, read returns at once with whatever is available, possibly
  // nothing.
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  leaveText = leave;
  termiosSaved = 1;
  static bool atExit = false;
  // atexit is registered only once per process, even when raw input is entered again.
  if (!atExit) std::atexit(RestoreTerminal);
  atExit = true;
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  return true;
}

bool InputReadyWithin(int ms) {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  // POLLHUP counts as ready, so a closed input is read, returns zero and ends the watching.
  return poll(&p, 1, ms) > 0 && (p.revents & (POLLIN | POLLHUP));
}

void InstallSignalCleanup() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &action, nullptr);
}

void Print(const char* text) {
  std::size_t n = std::strlen(text);
  while (n > 0) {
    ssize_t w = write(STDOUT_FILENO, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<std::size_t>(w);
  }
}

EscWatcher::EscWatcher() {
  InstallSignalCleanup();
  EnterRawInput();
}

EscWatcher::~EscWatcher() { RestoreTerminal(); }

bool EscWatcher::EscPressed() {
  while (watching_ && !pressed_ && InputReadyWithin(0)) {
    unsigned char c = 0;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n <= 0) {
      watching_ = false;  // end of input: stop watching rather than spin
      break;
    }
    // Bytes other than Esc are discarded.
    if (c != 0x1B) continue;
    // A lone Esc: nothing follows within 30 ms. Otherwise an escape sequence: skip it.
    if (!InputReadyWithin(30)) {
      pressed_ = true;
      break;
    }
    unsigned char rest[16];
    // The rest of an escape sequence, up to 16 bytes, is read and dropped. A failed read counts as
    // an Esc press.
    if (read(STDIN_FILENO, rest, sizeof rest) <= 0) pressed_ = true;
  }
  return pressed_;
}

}  // namespace exemusic
