// Running the programs as a user does: a shell command with its output, or a child on a
// pseudo-terminal that a test can type into, signal, and watch.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <string>

namespace exemusic::test {

struct CommandResult {
  int code;            // exit code, -1 when it did not exit normally
  std::string output;  // standard output and standard error together
};

CommandResult RunCommand(const std::string& command);
// The same with standard output and standard error kept apart; returns the exit code.
int RunCommandSplit(const std::string& command, std::string* out, std::string* err);

// `program` started in `dir` as the session leader of a new pseudo-terminal, which is its
// standard input, output and error. The test keeps both ends: the master to type and
// read, the slave to look at the terminal settings the child leaves behind.
class PtyChild {
 public:
  PtyChild(const std::string& program, const std::string& dir);
  ~PtyChild();
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Everything the child has written so far.
  const std::string& screen() const { return screen_; }

  // Collects output for `ms` milliseconds.
  void Pump(int ms);
  // Collects output until `text` appears or `ms` milliseconds pass; true if it appeared.
  bool PumpUntil(const std::string& text, int ms);
  // Types bytes at the terminal.
  bool Type(const std::string& bytes);
  // Collects output until the child ends or `ms` milliseconds pass; true with its wait
  // status if it ended.
  bool WaitExit(int ms, int* status);
  struct termios Termios() const;

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  int slave_ = -1;
  bool reaped_ = false;
  std::string screen_;
};

}  // namespace exemusic::test
