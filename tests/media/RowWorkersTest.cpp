// The row workers split a loop into parts and run them on several threads;
// calls from several threads at once share the workers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/media/RowWorkers.h"

namespace mh::media {
namespace {

// Every row of every call is visited exactly once, and each call's parts are
// numbered 0 .. parts() - 1 once each, however many calls run at once (a
// converter indexes its per-part scalers by that number).
TEST(RowWorkersTest, CallsFromSeveralThreadsEachCoverTheirRowsOnce) {
  RowWorkers workers(4);
  constexpr int kCallers = 4;
  constexpr int kCalls = 200;
  std::atomic<int> faults{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int call = 0; call < kCalls; ++call) {
        // Small counts too: fewer rows than parts run on the caller alone.
        const int count = (call * 7 + c * 13) % 97 + 1;
        std::vector<std::atomic<int>> seen(static_cast<size_t>(count));
        std::vector<std::atomic<int>> parts(workers.parts());
        workers.Run(count, [&](unsigned part, int begin, int end) {
          if (part >= workers.parts() || begin < 0 || end > count || begin >= end) ++faults;
          else ++parts[part];
          for (int y = begin; y < end; ++y) ++seen[static_cast<size_t>(y)];
        });
        for (const auto& s : seen)
          if (s != 1) ++faults;
        for (const auto& p : parts)
          if (p > 1) ++faults;
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(faults.load(), 0);
}

// A call runs while another is still busy: two frames convert at once. (With
// calls taking turns, the first would wait here for the second until its
// limit, and the second would not have started.)
TEST(RowWorkersTest, ACallDoesNotWaitForAnotherToFinish) {
  RowWorkers workers(4);
  std::mutex m;
  std::condition_variable cv;
  bool secondRan = false;
  bool firstSawSecond = false;
  std::thread first([&] {
    workers.Run(64, [&](unsigned part, int, int) {
      if (part != 0) return;
      std::unique_lock lock(m);
      firstSawSecond = cv.wait_for(lock, std::chrono::seconds(10), [&] { return secondRan; });
    });
  });
  std::thread second([&] {
    // Started once the first call holds one part.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    workers.Run(64, [&](unsigned, int, int) {
      std::lock_guard lock(m);
      secondRan = true;
      cv.notify_all();
    });
  });
  first.join();
  second.join();
  EXPECT_TRUE(firstSawSecond);
}

// Alone, a call does every part on the calling thread, each once with the
// rows it has when spread; once the scope ends, calls spread again.
TEST(RowWorkersTest, AloneRunsEveryPartOnTheCallingThread) {
  RowWorkers workers(4);
  constexpr int kCount = 103;
  const std::thread::id caller = std::this_thread::get_id();
  struct Part {
    int begin = -1, end = -1, calls = 0;
    std::thread::id thread;
  };
  std::mutex m;
  std::condition_variable cv;
  bool otherRan = false;
  // Spread, the caller's first part waits for a worker to take another.
  auto run = [&](bool waitForWorker) {
    std::vector<Part> parts(workers.parts());
    otherRan = false;
    workers.Run(kCount, [&](unsigned part, int begin, int end) {
      std::unique_lock lock(m);
      Part& p = parts.at(part);
      p = {begin, end, p.calls + 1, std::this_thread::get_id()};
      if (p.thread != caller) {
        otherRan = true;
        cv.notify_all();
      } else if (waitForWorker) {
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return otherRan; });
      }
    });
    return parts;
  };
  std::vector<Part> alone;
  {
    RowWorkers::Alone scope;
    alone = run(false);
  }
  ASSERT_EQ(alone.size(), workers.parts());
  for (unsigned i = 0; i < workers.parts(); ++i) {
    EXPECT_EQ(alone[i].calls, 1) << i;
    EXPECT_EQ(alone[i].begin, int(kCount * i / workers.parts())) << i;
    EXPECT_EQ(alone[i].end, int(kCount * (i + 1) / workers.parts())) << i;
    EXPECT_EQ(alone[i].thread, caller) << i;
  }
  run(true);
  EXPECT_TRUE(otherRan) << "the scope's end spreads calls over the workers again";
}

}  // namespace
}  // namespace mh::media
