// A host may shrink its surface while the helper copies it: the copy under a
// MappedReadGuard faults harmlessly and says so; without the guard the
// process would end with SIGBUS.

#include "platform/surface/MappedReadGuard.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/surface/Surface.h"

namespace mh {
namespace {

constexpr uint32_t kArgb = 32;

// A descriptor of the surface's object, to shrink it as a host would.
int OpenObject(const Surface& s) { return ::shm_open(s.name().c_str(), O_RDWR, 0); }

TEST(MappedReadGuard, ACopyFromAShrunkObjectFaultsHarmlesslyAndSaysSo) {
  auto made = Surface::Create(256, 64, 1024, kArgb);
  ASSERT_TRUE(made);
  std::memset(made->data(), 0x5A, made->dataSize());
  auto host = Surface::Lookup(made->id(), false);
  ASSERT_TRUE(host);
  const int fd = OpenObject(*made);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 4096), 0);  // the header page stays, the rows go
  ::close(fd);
  EXPECT_FALSE(host->StillUsable()) << "a shrunk object is found out through fstat";

  std::vector<uint8_t> copy(host->dataSize(), 0xFF);
  {
    const MappedReadGuard guard(host->data(), host->dataSize());
    ASSERT_TRUE(guard.guarding());
    std::memcpy(copy.data(), host->data(), copy.size());
    EXPECT_TRUE(guard.faulted());
  }
  // What the object still held is read as it was, the lost pages as zeros.
  EXPECT_EQ(copy[0], 0x5A);
  EXPECT_EQ(copy.back(), 0);
}

TEST(MappedReadGuard, AnUntouchedObjectCopiesWholeWithoutFault) {
  auto made = Surface::Create(64, 16, 256, kArgb);
  ASSERT_TRUE(made);
  std::memset(made->data(), 0x33, made->dataSize());
  auto host = Surface::Lookup(made->id(), false);
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->StillUsable());
  std::vector<uint8_t> copy(host->dataSize());
  const MappedReadGuard guard(host->data(), host->dataSize());
  std::memcpy(copy.data(), host->data(), copy.size());
  EXPECT_FALSE(guard.faulted());
  EXPECT_EQ(copy, std::vector<uint8_t>(copy.size(), 0x33));
}

// The object is shrunk and grown again from another thread while fresh
// mappings of it are copied, on this thread and on a second copier at once.
TEST(MappedReadGuard, ObjectsShrunkFromAnotherThreadInALoopNeverEndTheProcess) {
  auto made = Surface::Create(512, 128, 2048, kArgb);
  ASSERT_TRUE(made);
  const off_t full = static_cast<off_t>(64 + made->dataSize() + kSurfaceTailSlack);
  const int fd = OpenObject(*made);
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  std::thread shrinker([&] {
    for (int round = 0; !stop; ++round) {
      (void)::ftruncate(fd, round % 2 ? 4096 : full);
      std::this_thread::yield();
    }
  });
  std::atomic<int> faults{0};
  auto copier = [&] {
    std::vector<uint8_t> copy(made->dataSize());
    for (int round = 0; round < 300; ++round) {
      auto host = Surface::Lookup(made->id(), false);
      if (!host) continue;  // found shrunk: refused at the look-up
      const MappedReadGuard guard(host->data(), host->dataSize());
      std::memcpy(copy.data(), host->data(), copy.size());
      if (guard.faulted()) ++faults;
    }
  };
  std::thread second(copier);
  copier();
  second.join();
  stop = true;
  shrinker.join();
  ::close(fd);
  // Reaching here is the point; how many copies met a shrunk object varies.
  RecordProperty("faults", faults.load());
}

TEST(MappedReadGuard, AFaultOutsideEveryGuardedRangeStillEndsTheProcess) {
  // A fresh process, whose guard is installed over the default action (not
  // over a sanitizer's handler, which would report the fault instead).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        sigaction(SIGBUS, &byDefault, nullptr);
        auto made = Surface::Create(256, 64, 1024, kArgb);
        auto host = Surface::Lookup(made->id(), false);
        const int fd = OpenObject(*made);
        (void)::ftruncate(fd, 4096);
        {
          const MappedReadGuard other(host->data(), 64);  // not the page that faults
        }
        volatile uint8_t sink = host->data()[host->dataSize() - 1];
        (void)sink;
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGBUS), "");
}

}  // namespace
}  // namespace mh
