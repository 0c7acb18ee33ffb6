// The host's mappings kept by id, against surfaces this test makes and changes
// the way the helper does (a new frame in the same object) or the way a
// released and re-made name looks (another object under the same id).

#include "client/SurfaceMappings.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "platform/surface/Surface.h"
#include "surface/ShmObjects.h"

namespace mh::client {
namespace {

using mh::testing::RawObject;

// A frame written as the helper writes one: pixels, then the serial.
void WriteFrame(Surface& s, uint8_t value) {
  std::fill(s.data(), s.data() + s.dataSize(), value);
  s.RaiseFrameSerial();
}

uint8_t FirstByte(const MappedFrame& f) { return f->data()[0]; }

// An object under `id` that is not the one made before: a 4 x 2 ARGB surface
// with every pixel byte `value` and the frame serial `serial`.
std::unique_ptr<RawObject> MakeAnew(uint32_t id, uint8_t value, uint64_t serial) {
  SurfaceHeader h = mh::testing::SmallArgbHeader(id);
  h.frameSerial = serial;
  return std::make_unique<RawObject>(id, mh::testing::ObjectBytes(h, value), 0600);
}

// What happens to the surface between two replies that name its id, and what
// the second Map must then give.
struct Between {
  const char* what;
  // Changes the helper's surface; may leave a new object under the name.
  std::function<void(std::shared_ptr<Surface>&, std::unique_ptr<RawObject>&)> change;
  bool kept;            // the first mapping serves again
  int firstByte;        // what the second Map reads; -1: nothing found
};

class MapAgain : public ::testing::TestWithParam<Between> {};

TEST_P(MapAgain, KeepsTheMappingOnlyForANewFrameInTheSameObject) {
  const Between& c = GetParam();
  std::shared_ptr<Surface> helper = Surface::Create(4, 2, 16, 32);
  ASSERT_TRUE(helper);
  const uint32_t id = helper->id();
  WriteFrame(*helper, 1);
  SurfaceMappings mappings;
  MappedFrame first = mappings.Map(id);
  ASSERT_TRUE(first);
  EXPECT_EQ(FirstByte(first), 1);
  EXPECT_EQ(first.serial(), 1u);

  std::unique_ptr<RawObject> anew;
  c.change(helper, anew);
  if (anew) {
    ASSERT_TRUE(anew->ok());
  }
  MappedFrame second = mappings.Map(id);
  if (c.firstByte < 0) {
    EXPECT_FALSE(second);
    EXPECT_EQ(mappings.size(), 0u) << "a mapping of a name that has gone is dropped";
    return;
  }
  ASSERT_TRUE(second);
  EXPECT_EQ(FirstByte(second), c.firstByte);
  EXPECT_EQ(second.shared() == first.shared(), c.kept);
  EXPECT_EQ(mappings.counts().reused, c.kept ? 1u : 0u);
  EXPECT_EQ(mappings.counts().lookedUp, c.kept ? 1u : 2u);
  EXPECT_EQ(mappings.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MapAgain,
    ::testing::Values(
        Between{"a new frame written into the same object",
                [](std::shared_ptr<Surface>& s, std::unique_ptr<RawObject>&) { WriteFrame(*s, 2); },
                true, 2},
        Between{"the name made anew, its serial higher",
                [](std::shared_ptr<Surface>& s, std::unique_ptr<RawObject>& anew) {
                  WriteFrame(*s, 2);  // our mapping's serial changes too
                  s->Unlink();
                  anew = MakeAnew(s->id(), 3, 7);
                },
                false, 3},
        Between{"the name made anew, its serial the same",
                [](std::shared_ptr<Surface>& s, std::unique_ptr<RawObject>& anew) {
                  s->Unlink();
                  anew = MakeAnew(s->id(), 4, 1);
                },
                false, 4},
        Between{"the same frame mapped again",
                [](std::shared_ptr<Surface>&, std::unique_ptr<RawObject>&) {}, false, 1},
        Between{"the name released, nothing under it",
                [](std::shared_ptr<Surface>& s, std::unique_ptr<RawObject>&) { s->Unlink(); },
                false, -1}),
    [](const ::testing::TestParamInfo<Between>& info) {
      std::string name;
      for (const char* p = info.param.what; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST(MappedFrame, KeepHoldsTheUseCountOnceUntilReleasedOrGone) {
  auto helper = Surface::Create(4, 2, 16, 32);
  ASSERT_TRUE(helper);
  WriteFrame(*helper, 1);
  SurfaceMappings mappings;
  {
    MappedFrame frame = mappings.Map(helper->id());
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame.Keep());
    EXPECT_TRUE(frame.Keep());
    EXPECT_EQ(helper->useCount(), 1u) << "kept once, however often asked";
    MappedFrame moved = std::move(frame);
    EXPECT_FALSE(frame.kept());
    EXPECT_TRUE(moved.kept());
    EXPECT_EQ(helper->useCount(), 1u);
    moved.Release();
    EXPECT_EQ(helper->useCount(), 0u);
    EXPECT_TRUE(moved.Keep());
    EXPECT_EQ(helper->useCount(), 1u);
  }
  EXPECT_EQ(helper->useCount(), 0u) << "a kept frame is released when its handle goes";
}

TEST(MappedFrame, KeepingAFrameTheHelperHasAlreadyReplacedFails) {
  auto helper = Surface::Create(4, 2, 16, 32);
  ASSERT_TRUE(helper);
  WriteFrame(*helper, 1);
  SurfaceMappings mappings;
  MappedFrame frame = mappings.Map(helper->id());
  ASSERT_TRUE(frame);
  WriteFrame(*helper, 2);  // the next frame, written before the host kept this one
  EXPECT_FALSE(frame.Keep());
  EXPECT_FALSE(frame.kept());
  EXPECT_EQ(helper->useCount(), 0u) << "nothing held for a frame that is gone";
  EXPECT_FALSE(MappedFrame().Keep());
}

// Kept mappings stay few: the capacity bounds them, and mappings of names the
// helper has released are dropped within one pass, so their pages go.
TEST(SurfaceMappings, StayBoundedAndDropWhatTheHelperReleased) {
  std::vector<std::shared_ptr<Surface>> helper;
  for (int i = 0; i < 30; ++i) {
    helper.push_back(Surface::Create(4, 2, 16, 32));
    ASSERT_TRUE(helper.back());
    WriteFrame(*helper.back(), 1);
  }
  SurfaceMappings mappings(8);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(mappings.Map(helper[i]->id()));
    EXPECT_LE(mappings.size(), 8u);
  }
  EXPECT_EQ(mappings.size(), 8u);
  // The eight kept (12 to 19) are released by the helper; reading goes on
  // with one surface.
  for (int i = 12; i < 20; ++i) helper[i]->Unlink();
  for (int round = 0; round < 9; ++round) {
    WriteFrame(*helper[25], static_cast<uint8_t>(round));
    ASSERT_TRUE(mappings.Map(helper[25]->id()));
  }
  EXPECT_EQ(mappings.size(), 1u);
  EXPECT_EQ(mappings.counts().reused, 8u);
}

}  // namespace
}  // namespace mh::client
