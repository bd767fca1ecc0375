/*
 * Runs shell commands and captures their exit code with their output, either merged through one
 * pipe or split into two temporary files. It also drives a child process on a pseudo-terminal.
 * PtyChild keeps the master end, reads what the child writes into screen_, and writes typed bytes
 * back through it. WaitExit sets reaped_ so the destructor kills and waits only for a child that
 * is still unreaped. The expected order is: construct, check started(), then Type, Pump or
 * PumpUntil, and WaitExit.
 */
#include "process_util.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace exemusic::test {

int RunCommandSplit(const std::string& command, std::string* out, std::string* err) {
  namespace fs = std::filesystem;
  // Together with the pid, this counter gives each call its own file names, even when several test
  // processes share the temporary directory.
  static int serial = 0;
  const fs::path base = fs::temp_directory_path() / ("exemusic-command-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(serial++));
  const std::string outPath = base.string() + ".out", errPath = base.string() + ".err";
  // The shell does the redirection, and the returned value is a wait status, which is decoded on
  // the return line.
  int status = std::system((command + " > " + outPath + " 2> " + errPath).c_str());
  auto slurp = [](const std::string& path, std::string* into) {
    std::ifstream f(path, std::ios::binary);
    // A null out or err skips reading, but the file is still removed.
    if (into) into->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    fs::remove(path);
  };
  slurp(outPath, out);
  slurp(errPath, err);
  // A command killed by a signal gives -1, not a code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

CommandResult RunCommand(const std::string& command) {
  CommandResult r{-1, ""};
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

PtyChild::PtyChild(const std::string& program, const std::string& dir) {
  // If openpty fails, no child is forked, pid_ stays -1 and started() is false.
  if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(master_);
    // setsid must come first: only a session leader without a terminal can take the slave as its
    // controlling terminal with TIOCSCTTY.
    setsid();
    ioctl(slave_, TIOCSCTTY, 0);
    for (int fd = 0; fd < 3; ++fd) dup2(slave_, fd);
    // The slave is closed only when it is not one of 0 to 2, which now carry it.
    if (slave_ > 2) close(slave_);
    // Exit codes 97 and 98 let a test tell a failed chdir from a failed exec in the wait status.
    if (chdir(dir.c_str()) != 0) _exit(97);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(98);
  }
}

PtyChild::~PtyChild() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
}

void PtyChild::Pump(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(master_, &set);
    // The 20 ms select timeout bounds the overshoot; for example, Pump(50) runs about three
    // rounds.
    timeval tv{0, 20000};
    if (select(master_ + 1, &set, nullptr, nullptr, &tv) > 0) {
      char buf[512];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n > 0) screen_.append(buf, static_cast<std::size_t>(n));
    }
  }
}

bool PtyChild::PumpUntil(const std::string& text, int ms) {
  // The text is checked before each pump, so text already on screen returns at once. With ms =
  // 100, at most five 20 ms pumps run before the final check.
  for (int waited = 0; waited < ms; waited += 20) {
    if (screen_.find(text) != std::string::npos) return true;
    Pump(20);
  }
  return screen_.find(text) != std::string::npos;
}

bool PtyChild::Type(const std::string& bytes) {
  // A partial write counts as failure.
  return write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

bool PtyChild::WaitExit(int ms, int* status) {
  // With ms = 200, waitpid is polled at 0, 50, 100, 150 and 200 ms, with a 50 ms pump between
  // polls, before giving up.
  for (int waited = 0;; waited += 50) {
    if (waitpid(pid_, status, WNOHANG) == pid_) {
      reaped_ = true;
      Pump(50);  // what it wrote last
      return true;
    }
    if (waited >= ms) return false;
    Pump(50);
  }
}

struct termios PtyChild::Termios() const {
  struct termios t {};
  // The parent still holds the slave open, so the child's terminal modes can be read even after it
  // exits.
  tcgetattr(slave_, &t);
  return t;
}

}  // namespace exemusic::test
