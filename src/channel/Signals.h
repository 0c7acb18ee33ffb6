#pragma once
// Signal handling of the process: a signal sent by another process (or by the
// process itself, as abort() does) asks the main loop to stop, so the run
// ends through the normal shutdown with "done". A real fault of the process's
// own (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS raised by the kernel for a faulting
// instruction) cannot be got past by returning: the handler then writes a
// short diagnostic to standard error, restores the default action and
// returns, so the re-executed instruction ends the process with that signal
// instead of spinning on it.

#include <atomic>
#include <csignal>

namespace mh {

// Set from signal context; the main loop checks it after every command, the
// media layer's interrupt check from the decode-ahead thread too, hence an
// atomic (lock-free, so safe in a signal handler) rather than a volatile.
extern std::atomic<int> stopRequested;
static_assert(std::atomic<int>::is_always_lock_free);

// Installs the handler for every signal whose default action ends the
// process (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1/2, SIGALRM, SIGXCPU,
// SIGVTALRM, SIGPROF, SIGPIPE, SIGIO, SIGPWR, the real-time signals and the
// fault signals SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS), and
// ignores SIGXFSZ (a write beyond RLIMIT_FSIZE fails with EFBIG instead).
// False when one of them could not be set.
bool InstallSignalHandlers();

}  // namespace mh
