#include "channel/Signals.h"

#include <fenv.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace mh {
namespace {

// Each death test runs in a child process, which an alarm ends (with a signal
// the test does not expect) if the fault handling ever spins.
constexpr unsigned kAlarmSeconds = 20;

void ReadProtectedPage() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) std::_Exit(2);
  (void)*static_cast<volatile char*>(page);
}

void DivideByZero() {
  feenableexcept(FE_DIVBYZERO);
  volatile double one = 1.0;
  volatile double zero = 0.0;
  volatile double result = one / zero;
  (void)result;
}

void IllegalInstruction() { __builtin_trap(); }

TEST(SignalsDeathTest, RealFaultEndsTheProcessWithItsSignal) {
  struct Case {
    const char* name;
    int signal;
    void (*fault)();
    const char* message;
  };
  const Case cases[] = {
      {"segmentation fault", SIGSEGV, ReadProtectedPage, "fatal fault: SIGSEGV"},
      {"floating-point exception", SIGFPE, DivideByZero, "fatal fault: SIGFPE"},
#if defined(__x86_64__) || defined(__i386__)
      {"illegal instruction", SIGILL, IllegalInstruction, "fatal fault: SIGILL"},
#endif
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          alarm(kAlarmSeconds);
          InstallSignalHandlers();
          c.fault();
          std::_Exit(3);  // the fault was got past: wrong
        },
        ::testing::KilledBySignal(c.signal), c.message)
        << c.name;
  }
}

// A handled signal sent by a process (another one, or this one through kill,
// raise or sigqueue) only asks the loop to stop; the process goes on.
TEST(SignalsDeathTest, SentSignalOnlyRequestsStop) {
  const int signals[] = {SIGINT, SIGHUP, SIGABRT, SIGTERM, SIGPIPE, SIGFPE, SIGSEGV, SIGILL};
  enum class Sender { Kill, Raise, Queue };
  for (int signal : signals) {
    for (Sender sender : {Sender::Kill, Sender::Raise, Sender::Queue}) {
      EXPECT_EXIT(
          {
            alarm(kAlarmSeconds);
            InstallSignalHandlers();
            if (stopRequested) std::_Exit(4);
            switch (sender) {
              case Sender::Kill: kill(getpid(), signal); break;
              case Sender::Raise: raise(signal); break;
              case Sender::Queue: sigqueue(getpid(), signal, sigval{}); break;
            }
            std::_Exit(stopRequested ? 0 : 5);
          },
          ::testing::ExitedWithCode(0), "")
          << "signal " << signal << " sender " << static_cast<int>(sender);
    }
  }
}

// Going past the file size limit must not end the process: the write fails
// with EFBIG, and the signal the kernel sends is no stop request either.
TEST(SignalsDeathTest, FileSizeLimitFailsTheWriteOnly) {
  EXPECT_EXIT(
      {
        alarm(kAlarmSeconds);
        InstallSignalHandlers();
        std::string path = (std::filesystem::temp_directory_path() / "mh-signals-XXXXXX").string();
        const int fd = mkstemp(path.data());
        if (fd < 0) std::_Exit(2);
        unlink(path.c_str());
        rlimit limit;
        limit.rlim_cur = limit.rlim_max = 4096;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(3);
        static char block[8192];
        if (write(fd, block, 4096) != 4096) std::_Exit(4);
        errno = 0;
        if (write(fd, block, sizeof block) != -1 || errno != EFBIG) std::_Exit(5);
        kill(getpid(), SIGXFSZ);
        std::_Exit(stopRequested ? 6 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mh
