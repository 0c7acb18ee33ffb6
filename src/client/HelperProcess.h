#pragma once
// Host side: starts the helper as a child process with its standard input and
// output on pipes, writes command text and reads reply lines with a time limit.
// Standard error of the child is captured so that hosts (and tests) can read
// the diagnostics.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mh::client {

class HelperProcess {
 public:
  HelperProcess() = default;
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  // Closes the pipes, ends the child (SIGTERM, then SIGKILL after a grace
  // period) and reaps it, unless it has been waited for already.
  ~HelperProcess();

  // Starts `binary` with `args` (each becomes one argv entry). False when the
  // child cannot be started, or a child started before has not ended and been
  // waited for.
  bool Start(const std::string& binary, const std::vector<std::string>& args = {});

  // Writes the bytes to the child's standard input in one write. False when the
  // pipe is closed.
  bool Write(std::string_view bytes);
  // Writes `line` and a newline.
  bool Send(std::string_view line) { return Write(std::string(line) + "\n"); }

  // The next line of the child's standard output, without its newline; nothing
  // when no whole line arrives within `timeout` or the output ends.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);

  // Closes the child's standard input (the host hangs up).
  void CloseInput();
  // Sends a signal to the child.
  bool Kill(int signal);
  // Waits for the child to end; its exit status (0..255), 128 + signal number
  // when a signal ended it, or nothing when it is still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  pid_t pid() const { return pid_; }
  // The child's standard output has reached its end (it closed it or ended).
  bool outputEnded() const { return fromChild_ < 0; }
  bool running() const { return pid_ > 0 && !exitStatus_; }
  // Everything the child wrote to standard error so far.
  std::string StandardError();

 private:
  void DrainStandardError(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  int errFromChild_ = -1;
  std::string outBuffer_;
  std::string errBuffer_;
  std::optional<int> exitStatus_;
};

}  // namespace mh::client
