#include "client/HelperProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

namespace mh::client {

namespace {

using Clock = std::chrono::steady_clock;

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 1000000 ? 1000000 : static_cast<int>(left.count());
}

// Both ends get O_CLOEXEC so that no other child started by the host inherits
// them (a leaked write end would keep the helper's standard input open).
bool MakePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

// Reads what is ready on `fd` into `out`. False at end of output or on error,
// after which the caller closes the descriptor.
bool ReadAvailable(int fd, std::string& out) {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// Writes all of `bytes` with SIGPIPE blocked for this thread, so that a child
// that has gone away gives EPIPE here instead of killing the host. A SIGPIPE
// raised by our write is consumed before the mask is restored.
bool WriteAllNoSigpipe(int fd, std::string_view bytes) {
  sigset_t pipeSet, oldSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  bool alreadyPending = sigismember(&pendingBefore, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);

  bool ok = true;
  bool gotEpipe = false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    gotEpipe = (n < 0 && errno == EPIPE);
    ok = false;
    break;
  }

  if (gotEpipe && !alreadyPending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
  return ok;
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

}  // namespace

HelperProcess::~HelperProcess() {
  CloseFd(toChild_);
  if (pid_ > 0 && !exitStatus_) {
    // A helper that has its input closed normally ends by itself; give it a
    // moment before the signals.
    if (!Wait(std::chrono::milliseconds(500))) {
      ::kill(pid_, SIGTERM);
      if (!Wait(std::chrono::milliseconds(2000))) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        exitStatus_ = DecodeStatus(status);
      }
    }
  }
  CloseFd(fromChild_);
  CloseFd(errFromChild_);
}

bool HelperProcess::Start(const std::string& binary, const std::vector<std::string>& args) {
  if (pid_ > 0 && !exitStatus_) return false;
  // A helper that has ended and been waited for may be started again.
  CloseFd(toChild_);
  CloseFd(fromChild_);
  CloseFd(errFromChild_);
  outBuffer_.clear();
  errBuffer_.clear();
  pid_ = -1;

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, status[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {in, out, err, status}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  if (!MakePipe(in) || !MakePipe(out) || !MakePipe(err) || !MakePipe(status)) {
    closeAll();
    return false;
  }

  // argv is built before fork: only async-signal-safe calls happen in the child.
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(binary);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    closeAll();
    return false;
  }
  if (pid == 0) {
    // dup2 clears O_CLOEXEC on 0, 1 and 2; the status pipe's write end keeps it,
    // so it closes on a successful exec and carries errno on a failed one.
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(binary.c_str(), argv.data());
    int e = errno;
    ssize_t ignored = ::write(status[1], &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }

  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  CloseFd(status[1]);
  int childErrno = 0;
  ssize_t n;
  while ((n = ::read(status[0], &childErrno, sizeof childErrno)) < 0 && errno == EINTR) {
  }
  CloseFd(status[0]);
  if (n > 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    CloseFd(in[1]);
    CloseFd(out[0]);
    CloseFd(err[0]);
    return false;
  }

  pid_ = pid;
  toChild_ = in[1];
  fromChild_ = out[0];
  errFromChild_ = err[0];
  ::fcntl(fromChild_, F_SETFL, ::fcntl(fromChild_, F_GETFL) | O_NONBLOCK);
  ::fcntl(errFromChild_, F_SETFL, ::fcntl(errFromChild_, F_GETFL) | O_NONBLOCK);
  outBuffer_.clear();
  errBuffer_.clear();
  exitStatus_.reset();
  return true;
}

bool HelperProcess::Write(std::string_view bytes) {
  if (toChild_ < 0) return false;
  return WriteAllNoSigpipe(toChild_, bytes);
}

std::optional<std::string> HelperProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t nl = outBuffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = outBuffer_.substr(0, nl);
      outBuffer_.erase(0, nl + 1);
      return line;
    }
    if (fromChild_ < 0) return std::nullopt;

    // Standard error is drained alongside, so that a chatty child never blocks
    // on a full stderr pipe while we wait for its reply.
    pollfd fds[2] = {{fromChild_, POLLIN, 0}, {errFromChild_, POLLIN, 0}};
    nfds_t count = errFromChild_ >= 0 ? 2 : 1;
    int r = ::poll(fds, count, RemainingMs(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (r == 0) return std::nullopt;
    if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (!ReadAvailable(errFromChild_, errBuffer_)) CloseFd(errFromChild_);
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!ReadAvailable(fromChild_, outBuffer_)) CloseFd(fromChild_);
    }
  }
}

void HelperProcess::CloseInput() { CloseFd(toChild_); }

bool HelperProcess::Kill(int signal) {
  if (!running()) return false;
  return ::kill(pid_, signal) == 0;
}

std::optional<int> HelperProcess::Wait(std::chrono::milliseconds timeout) {
  if (exitStatus_) return exitStatus_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exitStatus_ = DecodeStatus(status);
      DrainStandardError(std::chrono::milliseconds(0));
      return exitStatus_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    // Keep both output pipes flowing: a child blocked on a full pipe would
    // never exit. Standard output is kept for later ReadLine calls.
    if (fromChild_ >= 0 && !ReadAvailable(fromChild_, outBuffer_)) CloseFd(fromChild_);
    DrainStandardError(std::chrono::milliseconds(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string HelperProcess::StandardError() {
  DrainStandardError(std::chrono::milliseconds(0));
  return errBuffer_;
}

void HelperProcess::DrainStandardError(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (errFromChild_ >= 0) {
    pollfd fd{errFromChild_, POLLIN, 0};
    int r = ::poll(&fd, 1, RemainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    if (!ReadAvailable(errFromChild_, errBuffer_)) {
      CloseFd(errFromChild_);
      return;
    }
  }
}

}  // namespace mh::client
