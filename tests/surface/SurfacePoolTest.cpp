// The pool of the helper's own surfaces: what comes back is written again
// under its id only while no host holds it, what a host holds is never
// written, and what the pool keeps stays bounded and goes with it.

#include "platform/surface/SurfacePool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/surface/Surface.h"
#include "surface/ShmObjects.h"

namespace mh {
namespace {

using testing::ShmExists;

constexpr uint32_t k2vuy = 0x32767579;

// Names of this process's surfaces in /dev/shm.
size_t OwnSurfaceCount() {
  size_t count = 0;
  const std::string prefix = "movie-helper-" + std::to_string(::geteuid()) + "-";
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const auto id = static_cast<uint32_t>(std::stoul(name.substr(prefix.size())));
    if (auto s = Surface::Lookup(id, false); s && s->creatorPid() == ::getpid()) ++count;
  }
  return count;
}

// Waits (generously) until the pool holds `n` free surfaces and makes none.
bool WaitForFree(const SurfacePool& pool, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const SurfacePool::Counts counts = pool.counts();
    if (counts.free >= n && counts.making == 0) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A frame written into a surface as the publisher writes one.
void WriteFrame(Surface& s, uint8_t seed) {
  std::fill(s.data(), s.data() + s.dataSize(), seed);
  s.RaiseFrameSerial();
}
bool Holds(const Surface& s, uint8_t seed) {
  return std::all_of(s.data(), s.data() + s.dataSize(), [seed](uint8_t b) { return b == seed; });
}

std::shared_ptr<Surface> TakeSmall(SurfacePool& pool) { return pool.Take(64, 8, 128, k2vuy); }

TEST(SurfacePool, ASurfaceBackWithNoHolderIsWrittenAgainUnderItsId) {
  SurfacePool pool;
  auto first = TakeSmall(pool);
  ASSERT_TRUE(first);
  const uint32_t id = first->id();
  const Surface* object = first.get();
  WriteFrame(*first, 7);
  auto host = Surface::LookupToHold(id);  // a host keeps its mapping, holds nothing
  ASSERT_TRUE(host);
  first.reset();
  EXPECT_TRUE(ShmExists(id)) << "back in the pool, still findable";

  auto again = TakeSmall(pool);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id(), id);
  EXPECT_EQ(again.get(), object) << "the same mapping: no page to fault in again";
  EXPECT_TRUE(Holds(*again, 7)) << "the previous frame is still in it";
  WriteFrame(*again, 9);
  EXPECT_EQ(host->frameSerial(), 2u);
  EXPECT_TRUE(Holds(*host, 9)) << "the host's kept mapping sees the new frame";

  auto other = pool.Take(32, 8, 64, k2vuy);
  ASSERT_TRUE(other);
  EXPECT_NE(other->id(), id) << "another geometry gets another surface";
}

TEST(SurfacePool, ASurfaceAHostHoldsIsNotWrittenUntilItIsLetGo) {
  SurfacePool pool;
  auto frame = TakeSmall(pool);
  ASSERT_TRUE(frame);
  const uint32_t id = frame->id();
  WriteFrame(*frame, 5);
  auto host = Surface::LookupToHold(id);
  ASSERT_TRUE(host && host->RaiseUseCount());
  frame.reset();
  EXPECT_EQ(pool.counts().parked, 1u);

  std::vector<std::shared_ptr<Surface>> taken;
  for (int i = 0; i < 8; ++i) {
    taken.push_back(TakeSmall(pool));
    ASSERT_TRUE(taken.back());
    EXPECT_NE(taken.back()->id(), id) << "take " << i;
    WriteFrame(*taken.back(), 1);
  }
  taken.clear();
  EXPECT_TRUE(Holds(*host, 5));
  EXPECT_EQ(host->frameSerial(), 1u);

  ASSERT_TRUE(host->LowerUseCount());
  auto after = TakeSmall(pool);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->id(), id) << "let go: back in use";
  EXPECT_EQ(pool.counts().parked, 0u);
}

// A host keeping more frames than the pool parks: the oldest are released, and
// a released surface is never written again, whatever its count does later.
TEST(SurfacePool, ParkedSurfacesBeyondTheBoundAreReleasedAndNeverWrittenAgain) {
  SurfacePool pool;
  constexpr int kHeld = 7;
  std::vector<std::shared_ptr<Surface>> host;
  std::set<uint32_t> heldIds;
  {
    std::vector<std::shared_ptr<Surface>> frames;
    for (int i = 0; i < kHeld; ++i) {
      frames.push_back(TakeSmall(pool));
      ASSERT_TRUE(frames.back());
      WriteFrame(*frames.back(), static_cast<uint8_t>(10 + i));
      host.push_back(Surface::LookupToHold(frames.back()->id()));
      ASSERT_TRUE(host.back() && host.back()->RaiseUseCount());
      heldIds.insert(frames.back()->id());
    }
  }  // all come back in the order taken
  EXPECT_EQ(pool.counts().parked, 4u);
  for (int i = 0; i < kHeld; ++i)
    EXPECT_EQ(ShmExists(host[i]->id()), i >= kHeld - 4) << "frame " << i;
  // The released ones are let go by the host too: still not written.
  for (int i = 0; i < kHeld - 4; ++i) host[i]->LowerUseCount();

  std::vector<std::shared_ptr<Surface>> later;
  for (int i = 0; i < 20; ++i) {
    later.push_back(TakeSmall(pool));
    ASSERT_TRUE(later.back());
    EXPECT_FALSE(heldIds.count(later.back()->id())) << "take " << i;
    WriteFrame(*later.back(), 0xEE);
  }
  later.clear();
  for (int i = 0; i < kHeld; ++i) {
    EXPECT_TRUE(Holds(*host[i], static_cast<uint8_t>(10 + i))) << "frame " << i;
    EXPECT_EQ(host[i]->frameSerial(), 1u) << "frame " << i;
  }
}

// Free surfaces of a geometry: target + spare, both by frame size, at most.
TEST(SurfacePool, FreeSurfacesOfAGeometryStayBounded) {
  struct Case {
    const char* what;
    uint32_t width, height, bytesPerRow;
    size_t ahead, keep;
  };
  const Case cases[] = {
      {"small frames: three made ahead, eight spare", 64, 8, 128, 3, 11},
      {"10 MiB frames: two made ahead, three spare", 1280, 2048, 5120, 2, 5},
      {"13 MiB frames: one made ahead, two spare", 1280, 2600, 5120, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SurfacePool pool;
    {
      std::vector<std::shared_ptr<Surface>> frames;
      for (int i = 0; i < 12; ++i) {
        frames.push_back(pool.Take(c.width, c.height, c.bytesPerRow, k2vuy));
        ASSERT_TRUE(frames.back());
      }
      ASSERT_TRUE(WaitForFree(pool, c.ahead));
    }
    const SurfacePool::Counts counts = pool.counts();
    EXPECT_EQ(counts.free, c.keep);
    EXPECT_EQ(counts.released + counts.free, counts.made);
    EXPECT_EQ(OwnSurfaceCount(), c.keep);
  }
  EXPECT_EQ(OwnSurfaceCount(), 0u) << "each pool removes what it keeps";
}

TEST(SurfacePool, OnlyTheTwoGeometriesAskedForLastAreKept) {
  SurfacePool pool;
  auto a = pool.Take(16, 4, 64, k2vuy);
  auto b = pool.Take(32, 4, 64, k2vuy);
  auto c = pool.Take(48, 4, 128, k2vuy);
  ASSERT_TRUE(a && b && c);
  const uint32_t ids[] = {a->id(), b->id(), c->id()};
  a.reset();
  b.reset();
  c.reset();
  EXPECT_FALSE(ShmExists(ids[0])) << "asked for before the last two";
  EXPECT_TRUE(ShmExists(ids[1]));
  EXPECT_TRUE(ShmExists(ids[2]));
  auto back = pool.Take(32, 4, 64, k2vuy);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id(), ids[1]);
}

// Whatever may have been written into a surface raises its serial once: by
// the publisher when the frame is named, by the pool when it was not.
TEST(SurfacePool, TheSerialRisesOnceForEveryTimeASurfaceIsTaken) {
  SurfacePool pool;
  auto s = TakeSmall(pool);
  ASSERT_TRUE(s);
  const uint32_t id = s->id();
  auto host = Surface::Lookup(id, false);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->frameSerial(), 0u) << "0 when made";
  const bool named[] = {true, false, false, true, true, false};
  for (size_t round = 0; round < std::size(named); ++round) {
    if (named[round]) s->RaiseFrameSerial();
    s.reset();
    EXPECT_EQ(host->frameSerial(), round + 1) << "round " << round;
    s = TakeSmall(pool);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->id(), id);
  }
}

TEST(SurfacePool, ClearingOrDestroyingRemovesWhatItKeepsAndLaterReturns) {
  std::shared_ptr<Surface> outlives;
  uint32_t outlivesId = 0;
  {
    SurfacePool pool;
    std::vector<std::shared_ptr<Surface>> frames;
    for (int i = 0; i < 4; ++i) frames.push_back(TakeSmall(pool));
    auto host = Surface::LookupToHold(frames[3]->id());
    ASSERT_TRUE(host && host->RaiseUseCount());
    WriteFrame(*frames[3], 3);
    frames.resize(2);  // one free, one parked, two still taken
    ASSERT_TRUE(WaitForFree(pool, 3));
    EXPECT_EQ(pool.counts().parked, 1u);
    pool.Clear();
    EXPECT_EQ(pool.counts().free, 0u);
    EXPECT_EQ(pool.counts().parked, 0u);
    EXPECT_FALSE(ShmExists(host->id()));
    EXPECT_TRUE(Holds(*host, 3)) << "a host's mapping keeps its pages";
    EXPECT_EQ(OwnSurfaceCount(), 2u) << "only the two still taken";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(pool.counts().free, 0u) << "cleared: nothing made ahead until the next take";

    const uint32_t backId = frames.back()->id();
    frames.pop_back();  // back after the clear: released too
    EXPECT_FALSE(ShmExists(backId));
    EXPECT_EQ(pool.counts().free, 0u);
    outlives = std::move(frames[0]);
    outlivesId = outlives->id();
  }
  EXPECT_EQ(OwnSurfaceCount(), 1u) << "the pool is gone; the one still taken is not";
  outlives.reset();
  EXPECT_FALSE(ShmExists(outlivesId));
  EXPECT_EQ(OwnSurfaceCount(), 0u);
}

TEST(SurfacePool, MakesAFewAheadWithTheirPagesPresentAndNoMore) {
  SurfacePool pool;
  auto first = TakeSmall(pool);
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitForFree(pool, 3));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(pool.counts().free, 3u);
  EXPECT_EQ(pool.counts().made, 4u);
  // The ones made ahead are handed out after it, zeroed, under new ids.
  std::set<uint32_t> ids{first->id()};
  std::vector<std::shared_ptr<Surface>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(TakeSmall(pool));
    ASSERT_TRUE(held.back());
    EXPECT_TRUE(ids.insert(held.back()->id()).second);
    EXPECT_TRUE(Holds(*held.back(), 0));
    EXPECT_EQ(held.back()->frameSerial(), 0u);
  }
}

// Steady reading: one surface taken and one back per frame (three frames in
// between, as the reply window does) makes nothing new once warm. A filler
// that wakes between a take and the return after it may make one more, once:
// from then on the free ones no longer fall below the number made ahead.
TEST(SurfacePool, SteadyReadingMakesNoNewSurfaces) {
  SurfacePool pool;
  std::vector<std::shared_ptr<Surface>> window;
  std::set<uint32_t> ids;
  uint64_t madeWhenWarm = 0;
  for (int frame = 0; frame < 300; ++frame) {
    auto s = TakeSmall(pool);
    ASSERT_TRUE(s);
    WriteFrame(*s, static_cast<uint8_t>(frame));
    ids.insert(s->id());
    window.push_back(std::move(s));
    if (window.size() > 4) window.erase(window.begin());
    if (frame == 100) {
      ASSERT_TRUE(WaitForFree(pool, 3));
      madeWhenWarm = pool.counts().made;
    }
  }
  EXPECT_LE(pool.counts().made, madeWhenWarm + 1);
  EXPECT_EQ(pool.counts().released, 0u);
  EXPECT_LE(ids.size(), 9u) << "ids a host that keeps its mappings sees";
}

TEST(SurfacePool, TakesAndReturnsFromManyThreadsAtOnce) {
  SurfacePool pool;
  std::mutex lock;
  std::set<uint32_t> out;  // ids taken and not yet back
  bool twice = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Two geometries fight over the pool: each take must still get its own.
        const uint32_t height = (t + i) % 2 ? 16 : 32;
        auto s = pool.Take(32, height, 64, k2vuy);
        if (!s || s->height() != height) {
          std::lock_guard guard(lock);
          twice = true;
          continue;
        }
        {
          std::lock_guard guard(lock);
          if (!out.insert(s->id()).second) twice = true;
        }
        WriteFrame(*s, static_cast<uint8_t>(i));
        if (!Holds(*s, static_cast<uint8_t>(i))) twice = true;
        std::lock_guard guard(lock);
        out.erase(s->id());
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(twice) << "a surface was handed to two holders at once";
}

}  // namespace
}  // namespace mh
