#include "channel/Signals.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace mh {

std::atomic<int> stopRequested{0};

namespace {

// Every signal whose default action ends the process ends the run like
// SIGTERM instead, so that a movie being written is still finished: SIGHUP is
// the host's terminal closing, the others what a host, a shell, a resource
// limit or a timer may send. SIGXFSZ is ignored instead (below); the
// real-time signals are added at run time. SIGKILL and SIGSTOP cannot be
// caught.
constexpr int kHandledSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT,
                                   SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE,
                                   SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF,
                                   SIGIO,   SIGPWR,  SIGSYS};

// Signals the kernel raises for the instruction that is running (with a
// positive si_code); returning from the handler does not get past them.
bool IsFaultSignal(int signal) {
  return signal == SIGSEGV || signal == SIGFPE || signal == SIGILL || signal == SIGBUS ||
         signal == SIGTRAP || signal == SIGSYS;
}

void WriteStandardError(const char* text) {
  // write(2) only: this runs in signal context.
  ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

void HandleSignal(int signal, siginfo_t* info, void*) {
  // si_code <= 0 (SI_USER, SI_QUEUE, SI_TKILL): sent by a process, not raised
  // by a faulting instruction. SIGINT from a terminal comes with SI_KERNEL,
  // which is why only the fault signals look at the code.
  if (!IsFaultSignal(signal) || info == nullptr || info->si_code <= 0) {
    stopRequested = 1;
    return;
  }
  switch (signal) {
    case SIGSEGV: WriteStandardError("movie-helper: fatal fault: SIGSEGV\n"); break;
    case SIGFPE: WriteStandardError("movie-helper: fatal fault: SIGFPE\n"); break;
    case SIGBUS: WriteStandardError("movie-helper: fatal fault: SIGBUS\n"); break;
    case SIGTRAP: WriteStandardError("movie-helper: fatal fault: SIGTRAP\n"); break;
    case SIGSYS: WriteStandardError("movie-helper: fatal fault: SIGSYS\n"); break;
    default: WriteStandardError("movie-helper: fatal fault: SIGILL\n"); break;
  }
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  sigaction(signal, &byDefault, nullptr);
}

}  // namespace

bool InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_sigaction = HandleSignal;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  bool ok = true;
  for (int signal : kHandledSignals) ok = sigaction(signal, &action, nullptr) == 0 && ok;
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
    ok = sigaction(signal, &action, nullptr) == 0 && ok;
  // A write past the file size limit then fails with EFBIG, which the writer
  // reports, instead of killing the process with a movie half written.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ok = sigaction(SIGXFSZ, &ignore, nullptr) == 0 && ok;
  return ok;
}

}  // namespace mh
