/*
 * Checks which images a frame cache drops under its two limits, a count of images and a budget in
 * bytes. Small builders make images tagged by name and, for the byte tests, holding a pixel block
 * of a chosen size. Storing a frame or finding it makes it the most recent, so lookups are part of
 * the setup and their order matters. The byte tests first measure what one image costs and state
 * their budgets as multiples of that.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "cache/FrameCache.h"

namespace mh {
namespace {

// Images tagged with their frame number through the name field.
std::unique_ptr<Image> Frame(int32_t n) {
  auto image = std::make_unique<Image>();
  // The tag need not match the key it is stored under: Frame(22) stored as frame 2 shows which
  // image a lookup returns.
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

// Stores in ascending order, so 0 is the first victim and 9 the most recent.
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
    // A hit on 0 leaves 1 as the victim; a miss on 42 must leave the order alone, so 0 still goes.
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
  // ASSERT ends the test on a miss, before the next line would dereference null.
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
  // The twenty-first frame meets the new limit, and 0 is still the oldest.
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

// A frame whose pixel block holds `blockBytes`, tagged like Frame().
std::unique_ptr<Image> FrameOfBytes(int32_t n, int32_t blockBytes) {
  auto image = Frame(n);
  // EXPECT rather than ASSERT, which can only be used in a function returning void.
  EXPECT_TRUE(image->Allocate(1, 1, blockBytes));
  return image;
}

// What the cache counts for such a frame, as it reports it.
int64_t HeldBy(int32_t blockBytes) {
  FrameCache probe;
  probe.Store(0, FrameOfBytes(0, blockBytes));
  return probe.bytes();
}

constexpr int32_t kBlock = 100000;

TEST(FrameCacheBudget, BytesStayWithinTheBudgetWhateverTheDepth) {
  const int64_t frame = HeldBy(kBlock);
  ASSERT_GE(frame, kBlock);
  for (const int32_t depth : {4, 1000000}) {
    SCOPED_TRACE(depth);
    FrameCache cache;
    cache.SetCapacity(depth);  // what "rdex <depth>" asks for
    // The spare half frame cannot hold a fourth image. At depth 4 the budget therefore binds
    // before the count does, and at depth 1000000 it is the only limit reached.
    cache.SetByteBudget(3 * frame + frame / 2);
    for (int32_t n = 0; n < 20; ++n) {
      cache.Store(n, FrameOfBytes(n, kBlock));
      EXPECT_LE(cache.bytes(), cache.byteBudget());
    }
    EXPECT_EQ(cache.count(), 3);
    EXPECT_EQ(cache.bytes(), 3 * frame);
    EXPECT_EQ(Present(cache, 19), (std::set<int32_t>{17, 18, 19}));
  }
}

TEST(FrameCacheBudget, ALargeFrameDropsTheLeastRecentUntilItFits) {
  const int64_t small = HeldBy(kBlock);
  const int64_t large = HeldBy(3 * kBlock);
  FrameCache cache;
  // In blocks, the budget is about 5.5 and five small frames use 5. The large one adds 3, making
  // 8, so three small ones must go to reach 5.
  cache.SetByteBudget(5 * small + small / 2);
  for (int32_t n = 0; n < 5; ++n) cache.Store(n, FrameOfBytes(n, kBlock));
  cache.Find(0);  // least recent first: 1, 2, 3, 4, 0
  cache.Store(9, FrameOfBytes(9, 3 * kBlock));
  // Dropping 1 and 2 leaves 3 small + 1 large, still over; 3 goes too.
  ASSERT_GT(4 * small + large, cache.byteBudget());
  ASSERT_LE(2 * small + large, cache.byteBudget());
  EXPECT_EQ(cache.bytes(), 2 * small + large);
  EXPECT_EQ(Present(cache, 9), (std::set<int32_t>{0, 4, 9}));
}

TEST(FrameCacheBudget, AFrameLargerThanTheBudgetIsNotKept) {
  const int64_t small = HeldBy(kBlock);
  FrameCache cache;
  // An exact fit: three small frames must all stay, so reaching the budget is not exceeding it.
  cache.SetByteBudget(3 * small);
  for (int32_t n = 0; n < 3; ++n) cache.Store(n, FrameOfBytes(n, kBlock));
  cache.Store(7, FrameOfBytes(7, 4 * kBlock));  // evicts nothing for a frame it cannot keep
  EXPECT_EQ(cache.count(), 3);
  // Frame 1 must then miss rather than return its superseded image, and the total falls from three
  // small frames to two.
  cache.Store(1, FrameOfBytes(1, 4 * kBlock));  // the old image of frame 1 goes
  EXPECT_EQ(cache.bytes(), 2 * small);
  EXPECT_EQ(Present(cache, 7), (std::set<int32_t>{0, 2}));
}

TEST(FrameCacheBudget, ReplacingAnImageCountsTheNewOneOnly) {
  const int64_t small = HeldBy(kBlock);
  const int64_t large = HeldBy(2 * kBlock);
  FrameCache cache;
  // Roomy enough that nothing is evicted, so a wrong total can only come from the replacement.
  cache.SetByteBudget(10 * large);
  cache.Store(0, FrameOfBytes(0, kBlock));
  cache.Store(1, FrameOfBytes(1, kBlock));
  cache.Store(0, FrameOfBytes(0, 2 * kBlock));
  EXPECT_EQ(cache.bytes(), small + large);
  cache.Clear();
  EXPECT_EQ(cache.bytes(), 0);
  EXPECT_EQ(cache.byteBudget(), 10 * large);
}

TEST(FrameCacheBudget, ShrinkingTheBudgetDropsTheLeastRecentFirst) {
  const int64_t small = HeldBy(kBlock);
  FrameCache cache;
  // Stored under the default budget, which must hold all six for the order below to stand.
  for (int32_t n = 0; n < 6; ++n) cache.Store(n, FrameOfBytes(n, kBlock));
  cache.Find(1);
  cache.Find(0);  // most recent first: 0, 1, 5, 4, 3, 2
  // Lowering the budget evicts at once, without waiting for a Store: 2, 3 and 4 go, and the
  // remaining three fill it exactly.
  cache.SetByteBudget(3 * small);
  EXPECT_EQ(cache.bytes(), 3 * small);
  EXPECT_EQ(Present(cache, 5), (std::set<int32_t>{0, 1, 5}));
}

}  // namespace
}  // namespace mh
