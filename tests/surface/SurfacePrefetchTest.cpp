#include "platform/surface/SurfacePrefetch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/surface/Surface.h"

namespace mh {
namespace {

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

// Waits (generously) until the fillers have made `n` surfaces.
bool WaitForReady(const SurfacePrefetch& prefetch, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (prefetch.ReadyCount() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

constexpr uint32_t k2vuy = 0x32767579;
constexpr uint32_t kV210 = 0x76323130;

TEST(SurfacePrefetch, EverySurfaceIsNewZeroedAndOfTheAskedGeometry) {
  SurfacePrefetch prefetch;
  struct Ask {
    uint32_t width, height, bytesPerRow, format;
  };
  // A switch of geometry midway, and back: nothing of the other kind comes out.
  const Ask asks[] = {{64, 48, 128, k2vuy}, {48, 16, 128, kV210}, {64, 48, 128, k2vuy}};
  std::set<uint32_t> ids;
  std::vector<std::shared_ptr<Surface>> held;  // kept, so an id could not come back by chance
  for (const Ask& ask : asks) {
    for (int i = 0; i < 8; ++i) {
      if (i == 1) {
        ASSERT_TRUE(WaitForReady(prefetch, 1));  // from here on, made ahead
      }
      std::shared_ptr<Surface> s = prefetch.Take(ask.width, ask.height, ask.bytesPerRow, ask.format);
      ASSERT_TRUE(s);
      EXPECT_EQ(s->width(), ask.width);
      EXPECT_EQ(s->height(), ask.height);
      EXPECT_EQ(s->bytesPerRow(), ask.bytesPerRow);
      EXPECT_EQ(s->pixelFormat(), ask.format);
      EXPECT_TRUE(s->writable());
      EXPECT_FALSE(s->unlinked());
      EXPECT_TRUE(ids.insert(s->id()).second) << "surface id handed out twice";
      const uint8_t* p = s->data();
      EXPECT_TRUE(std::all_of(p, p + s->dataSize(), [](uint8_t b) { return b == 0; }));
      // The host finds it by id, as it will once the frame is in it.
      EXPECT_TRUE(Surface::Lookup(s->id(), false));
      held.push_back(std::move(s));
    }
  }
}

TEST(SurfacePrefetch, KeepsAFewReadyAndRemovesThemWhenClearedOrDestroyed) {
  {
    SurfacePrefetch prefetch;
    auto first = prefetch.Take(64, 48, 128, k2vuy);
    ASSERT_TRUE(first);
    ASSERT_TRUE(WaitForReady(prefetch, 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(prefetch.ReadyCount(), 3u) << "small surfaces: three ready, no more";
    EXPECT_EQ(OwnSurfaceCount(), 4u);
    prefetch.Clear();
    EXPECT_EQ(prefetch.ReadyCount(), 0u);
    EXPECT_EQ(OwnSurfaceCount(), 1u) << "only the one taken is left";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(prefetch.ReadyCount(), 0u) << "cleared: nothing more is made until the next take";

    // Large frames: the memory bound allows a single one ready.
    auto big = prefetch.Take(4096, 2160, 4096 * 8, 0x62363461 /* b64a */);
    ASSERT_TRUE(big);
    ASSERT_TRUE(WaitForReady(prefetch, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(prefetch.ReadyCount(), 1u);
  }
  EXPECT_EQ(OwnSurfaceCount(), 0u) << "the destructor removes what it made ahead";
}

TEST(SurfacePrefetch, TakesFromManyThreadsAtOnce) {
  SurfacePrefetch prefetch;
  std::vector<std::thread> threads;
  std::vector<std::set<uint32_t>> seen(4);
  for (size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Two geometries fight over the prefetch: each take must still get its own.
        const uint32_t height = (t % 2) ? 16 : 32;
        auto s = prefetch.Take(32, height, 64, k2vuy);
        if (s && s->height() == height) seen[t].insert(s->id());
      }
    });
  for (std::thread& t : threads) t.join();
  std::set<uint32_t> all;
  for (const auto& ids : seen) {
    EXPECT_EQ(ids.size(), 25u);
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), 100u);
}

}  // namespace
}  // namespace mh
