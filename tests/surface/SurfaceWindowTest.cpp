// The lifetime window: how long a published surface stays findable and
// unchanged, and that reading many frames does not leave their surfaces behind.

#include "platform/surface/SurfaceWindow.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/surface/Surface.h"
#include "platform/surface/SurfacePool.h"
#include "surface/ShmObjects.h"

namespace mh {
namespace {

using testing::ShmExists;

std::shared_ptr<Surface> Make() { return Surface::Create(4, 4, 16, 32); }

TEST(SurfaceWindow, PublishingManyFramesKeepsOnlyTheLastFewFindable) {
  constexpr size_t kKeep = 3;
  std::vector<uint32_t> ids;
  {
    SurfaceWindow window(kKeep);
    for (int frame = 0; frame < 20; ++frame) {
      auto s = Make();
      ASSERT_TRUE(s);
      ids.push_back(s->id());
      window.Retain(std::move(s));
      window.OnFrameDelivered();
      EXPECT_LE(window.size(), kKeep);
    }
    for (size_t i = 0; i < ids.size(); ++i)
      EXPECT_EQ(ShmExists(ids[i]), i + kKeep >= ids.size()) << "frame " << i;
  }
  for (uint32_t id : ids) EXPECT_FALSE(ShmExists(id)) << "left behind after the window went";
}

// The guarantee hosts rely on, at the tightest window: the surface of reply k
// is still findable when reply k + 1 is being prepared, and only goes after it.
TEST(SurfaceWindow, SurfaceOutlivesTheNextFrameReplyEvenWithTheSmallestWindow) {
  SurfaceWindow window(1);
  auto first = Make();
  ASSERT_TRUE(first);
  const uint32_t firstId = first->id();
  window.Retain(std::move(first));
  window.OnFrameDelivered();
  EXPECT_TRUE(Surface::Lookup(firstId, false));

  auto second = Make();
  ASSERT_TRUE(second);
  window.Retain(second);
  EXPECT_TRUE(ShmExists(firstId));
  window.OnFrameDelivered();
  EXPECT_FALSE(ShmExists(firstId));
  EXPECT_TRUE(ShmExists(second->id()));
}

TEST(SurfaceWindow, ASurfaceNamedAgainIsRenewedNotReleasedEarly) {
  SurfaceWindow window(2);
  auto same = Make();
  ASSERT_TRUE(same);
  window.Retain(same);
  window.OnFrameDelivered();
  window.Retain(Make());
  window.OnFrameDelivered();
  window.Retain(same);  // the same surface named in a third reply
  window.OnFrameDelivered();
  window.Retain(Make());
  window.OnFrameDelivered();
  EXPECT_TRUE(ShmExists(same->id()));
  EXPECT_EQ(window.size(), 2u);
}

// The reuse rule at the window's edge: the surface named by reply k goes back
// to its pool, where a later frame may be written into it, only once three
// more frame replies have been sent, and not while another owner here (the
// decoder's current buffer) still holds it.
TEST(SurfaceWindow, APooledSurfaceGoesBackOnlyAfterThreeMoreReplies) {
  for (const bool decoderHoldsIt : {false, true}) {
    SCOPED_TRACE(decoderHoldsIt ? "the decoder holds it one reply longer" : "held by the window only");
    SurfacePool pool;
    SurfaceWindow window(3);
    auto take = [&] { return pool.Take(4, 4, 16, 32); };
    auto named = take();
    ASSERT_TRUE(named);
    const uint32_t id = named->id();
    window.Retain(named);
    std::shared_ptr<Surface> decoder = decoderHoldsIt ? named : nullptr;
    named.reset();
    window.OnFrameDelivered();  // reply 0 names it
    for (int reply = 1; reply <= 3; ++reply) {
      auto next = take();
      ASSERT_TRUE(next);
      EXPECT_NE(next->id(), id) << "written again before reply " << reply << " was sent";
      window.Retain(next);
      window.OnFrameDelivered();
    }
    if (decoderHoldsIt) {
      EXPECT_NE(take()->id(), id) << "the decoder still has it";
      decoder.reset();
    }
    auto again = take();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id(), id) << "back after three more replies: reused";
  }
}

TEST(SurfaceWindow, ClearRemovesEverythingAtOnce) {
  SurfaceWindow window;
  std::vector<uint32_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto s = Make();
    ASSERT_TRUE(s);
    ids.push_back(s->id());
    window.Retain(std::move(s));
  }
  window.Clear();
  EXPECT_EQ(window.size(), 0u);
  for (uint32_t id : ids) EXPECT_FALSE(ShmExists(id));
}

}  // namespace
}  // namespace mh
