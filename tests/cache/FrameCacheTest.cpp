#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "cache/FrameCache.h"

namespace mh {
namespace {

// Images tagged with their frame number through the name field.
std::unique_ptr<Image> Frame(int32_t n) {
  auto image = std::make_unique<Image>();
  image->name = "frame " + std::to_string(n);
  return image;
}

std::set<int32_t> Present(FrameCache& cache, int32_t upTo) {
  // Find reorders recency, so callers use this only as a final check.
  std::set<int32_t> present;
  for (int32_t n = 0; n <= upTo; ++n) {
    if (cache.Find(n)) present.insert(n);
  }
  return present;
}

FrameCache FullCacheOfTen() {
  FrameCache cache;
  cache.SetCapacity(10);
  for (int32_t n = 0; n < 10; ++n) cache.Store(n, Frame(n));
  return cache;
}

TEST(FrameCache, StartsEmptyWithCapacity100) {
  FrameCache cache;
  EXPECT_EQ(cache.count(), 0);
  EXPECT_EQ(cache.capacity(), 100);
  EXPECT_EQ(cache.Find(0), nullptr);
}

TEST(FrameCache, EvictsTheLeastRecentlyUsed) {
  struct Case {
    const char* what;
    int32_t touched;  // frame found before storing frame 10, or -1
    int32_t evicted;
  } cases[] = {{"untouched", -1, 0}, {"frame 0 found", 0, 1}, {"absent frame found", 42, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameCache cache = FullCacheOfTen();
    EXPECT_EQ(cache.count(), 10);
    if (c.touched >= 0) cache.Find(c.touched);
    cache.Store(10, Frame(10));
    EXPECT_EQ(cache.count(), 10);
    std::set<int32_t> want;
    for (int32_t n = 0; n <= 10; ++n) {
      if (n != c.evicted) want.insert(n);
    }
    EXPECT_EQ(Present(cache, 10), want);
  }
}

TEST(FrameCache, VictimsFollowTheUseOrder) {
  FrameCache cache;
  cache.SetCapacity(3);
  cache.Store(1, Frame(1));
  cache.Store(2, Frame(2));
  cache.Store(3, Frame(3));
  cache.Find(1);             // use order now 1, 3, 2 (most recent first)
  cache.Store(2, Frame(22)); // replacement: 2, 1, 3
  cache.Store(4, Frame(4));  // evicts 3
  EXPECT_EQ(cache.Find(3), nullptr);
  cache.Store(5, Frame(5));  // order was 4, 2, 1: evicts 1
  EXPECT_EQ(cache.Find(1), nullptr);
  ASSERT_NE(cache.Find(2), nullptr);
  EXPECT_EQ(cache.Find(2)->name, "frame 22");
  EXPECT_NE(cache.Find(4), nullptr);
  EXPECT_NE(cache.Find(5), nullptr);
}

TEST(FrameCache, ReplacingKeepsCountAndMakesMostRecent) {
  FrameCache cache = FullCacheOfTen();
  cache.Store(0, Frame(100));
  EXPECT_EQ(cache.count(), 10);
  ASSERT_NE(cache.Find(0), nullptr);
  EXPECT_EQ(cache.Find(0)->name, "frame 100");
  cache.Store(10, Frame(10));  // 1 is now the least recent
  EXPECT_EQ(cache.Find(1), nullptr);
  EXPECT_NE(cache.Find(0), nullptr);
}

TEST(FrameCache, GrowingEvictsNothing) {
  FrameCache cache = FullCacheOfTen();
  cache.SetCapacity(20);
  for (int32_t n = 10; n < 20; ++n) cache.Store(n, Frame(n));
  EXPECT_EQ(cache.count(), 20);
  cache.Store(20, Frame(20));
  EXPECT_EQ(cache.count(), 20);
  EXPECT_EQ(cache.Find(0), nullptr);
  EXPECT_NE(cache.Find(1), nullptr);
}

TEST(FrameCache, ShrinkingDropsTheLeastRecentFirst) {
  FrameCache cache = FullCacheOfTen();
  cache.Find(2);
  cache.Find(0);  // most recent first: 0, 2, 9, 8, ...
  cache.SetCapacity(3);
  EXPECT_EQ(cache.capacity(), 3);
  EXPECT_EQ(cache.count(), 3);
  cache.Store(11, Frame(11));  // the survivors keep their order: 9 goes
  EXPECT_EQ(Present(cache, 11), (std::set<int32_t>{0, 2, 11}));
}

TEST(FrameCache, ClearKeepsCapacity) {
  FrameCache cache = FullCacheOfTen();
  cache.Clear();
  EXPECT_EQ(cache.count(), 0);
  EXPECT_EQ(cache.capacity(), 10);
  EXPECT_EQ(cache.Find(3), nullptr);
  cache.Store(3, Frame(3));
  EXPECT_EQ(cache.count(), 1);
}

}  // namespace
}  // namespace mh
