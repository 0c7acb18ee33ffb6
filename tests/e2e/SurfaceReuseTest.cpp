// The helper writing later frames into surfaces it made before, as a host sees
// it through the client: a frame the host keeps stays as it was, one it does
// not keep stays until three more frame replies have arrived, ids come back
// with a higher frame serial, both sides keep their mappings, and the surfaces
// stay few and go when the helper stops.

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <map>
#include <set>

#include "client/Client.h"
#include "e2e/Movies.h"
#include "e2e/Reference.h"
#include "platform/surface/Surface.h"
#include "surface/ShmObjects.h"

namespace mh::testing {
namespace {

using client::Client;
using client::MappedFrame;

// What the helper holds of one geometry, at most: the reply window (the
// surfaces of the last three replies and the one being answered), the frames
// decoded ahead (three ready and one in the making), the free surfaces of its
// pool (three made ahead and two spare) and those that came back while the
// host kept them (four).
constexpr size_t kWindow = 4, kAhead = 4, kFree = 5, kParked = 4;

bool Same(const MappedFrame& frame, const std::vector<uint8_t>& bytes) {
  return frame && frame->dataSize() == bytes.size() &&
         std::equal(bytes.begin(), bytes.end(), frame->data());
}

class SurfaceReuseTest : public ::testing::Test {
 protected:
  static constexpr int kFrames = 150;

  void SetUp() override {
    path_ = dir_.File("reuse.mov");
    // 90 pixels: '2vuy' rows of 180 bytes padded to 192, so padding travels
    // through surfaces written again too.
    std::vector<std::string> args = TestPicture(90, 64, 25, kFrames);
    for (const char* a : {"-c:v", "libx264", "-bf", "2", "-g", "30", "-pix_fmt", "yuv420p"})
      args.push_back(a);
    ASSERT_TRUE(MakeMovie(path_, args));
    ref_ = DecodeSequentially(path_, Code("2vuy"));
    ASSERT_EQ(ref_.frames.size(), static_cast<size_t>(kFrames));
    ASSERT_GT(ref_.bytesPerRow, 180);
    ASSERT_TRUE(helper_.Start(MOVIE_HELPER_BINARY));
    auto opened = helper_.OpenRead(path_);
    ASSERT_TRUE(opened && opened->has_value());
  }

  // Reads frame n and maps it from the client's mappings.
  MappedFrame Read(int n, uint32_t* id = nullptr) {
    auto read = helper_.ReadFrame(n);
    if (!read || !read->surfaceId) return {};
    if (id) *id = *read->surfaceId;
    return helper_.MapFrame(*read->surfaceId);
  }

  // Names in /dev/shm of surfaces the helper made.
  size_t HelperSurfaces() { return mh::testing::SurfacesMadeBy(helper_.process().pid()); }

  TempDir dir_;
  std::string path_;
  ReferenceMovie ref_;
  Client helper_;
};

TEST_F(SurfaceReuseTest, AKeptFrameStaysAsItWasAcrossAHundredReads) {
  uint32_t keptId = 0;
  MappedFrame kept = Read(0, &keptId);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept.Keep());
  ASSERT_TRUE(Same(kept, ref_.frames[0]));
  for (int n = 1; n <= 100; ++n) {
    uint32_t id = 0;
    MappedFrame frame = Read(n, &id);
    ASSERT_TRUE(frame) << "frame " << n;
    EXPECT_TRUE(Same(frame, ref_.frames[n])) << "frame " << n;
    EXPECT_NE(id, keptId) << "the kept frame's surface was named again for frame " << n;
  }
  EXPECT_TRUE(Same(kept, ref_.frames[0])) << "the kept frame changed";
  EXPECT_EQ(kept->frameSerial(), kept.serial());
  EXPECT_LE(HelperSurfaces(), kWindow + kAhead + kFree + kParked);

  // Let go, its surface is written again soon.
  kept.Release();
  bool back = false;
  for (int n = 101; n < kFrames && !back; ++n) {
    uint32_t id = 0;
    MappedFrame frame = Read(n, &id);
    ASSERT_TRUE(frame && Same(frame, ref_.frames[n])) << "frame " << n;
    back = id == keptId;
    if (back) {
      EXPECT_GT(frame.serial(), kept.serial());
    }
  }
  EXPECT_TRUE(back) << "a released frame's surface is reused";
}

TEST_F(SurfaceReuseTest, AFrameNotKeptStaysUntilThreeMoreRepliesAndItsSurfaceIsReused) {
  struct Named {
    int reply;
    uint64_t serial;
  };
  std::map<uint32_t, Named> lastNamed;
  std::deque<std::pair<int, MappedFrame>> recent;  // mapped, not kept
  int reused = 0;
  for (int n = 0; n < kFrames; ++n) {
    uint32_t id = 0;
    MappedFrame frame = Read(n, &id);
    ASSERT_TRUE(frame) << "frame " << n;
    EXPECT_TRUE(Same(frame, ref_.frames[n])) << "frame " << n;
    // The frames of the two replies before this one: three more replies have
    // not yet arrived for them, so their pixels are theirs still.
    for (const auto& [m, earlier] : recent)
      EXPECT_TRUE(Same(earlier, ref_.frames[m])) << "frame " << m << " changed by reply " << n;
    if (auto before = lastNamed.find(id); before != lastNamed.end()) {
      ++reused;
      EXPECT_GE(n - before->second.reply, 4) << "surface " << id << " named again too soon";
      EXPECT_GT(frame.serial(), before->second.serial);
    }
    lastNamed[id] = {n, frame.serial()};
    recent.emplace_back(n, std::move(frame));
    if (recent.size() > 2) recent.pop_front();
  }
  EXPECT_GT(reused, kFrames / 2);
  EXPECT_LE(lastNamed.size(), kWindow + kAhead + kFree) << "ids the host saw";
  // The host mapped each of them once and read every later frame in them
  // through the same mapping.
  EXPECT_EQ(helper_.mappings().counts().lookedUp, lastNamed.size());
  EXPECT_EQ(helper_.mappings().counts().reused, static_cast<uint64_t>(reused));
  EXPECT_LE(HelperSurfaces(), kWindow + kAhead + kFree);
}

// A host keeping many frames: the helper parks a few of their surfaces and
// releases the others, and writes none of them while they are kept.
TEST_F(SurfaceReuseTest, ManyKeptFramesStayBoundedAndTheirSurfacesAreNotWrittenAgain) {
  constexpr int kKept = 30;
  std::vector<MappedFrame> kept;
  std::set<uint32_t> keptIds;
  size_t most = 0;
  for (int n = 0; n < 2 * kKept; ++n) {
    uint32_t id = 0;
    MappedFrame frame = Read(n, &id);
    ASSERT_TRUE(frame && Same(frame, ref_.frames[n])) << "frame " << n;
    EXPECT_FALSE(keptIds.count(id)) << "a kept frame's surface was named for frame " << n;
    if (n < kKept) {
      ASSERT_TRUE(frame.Keep());
      keptIds.insert(id);
      kept.push_back(std::move(frame));
    }
    most = std::max(most, HelperSurfaces());
  }
  EXPECT_LE(most, kWindow + kAhead + kFree + kParked) << "the helper's surfaces";
  size_t released = 0;
  for (int n = 0; n < kKept; ++n) {
    EXPECT_TRUE(Same(kept[n], ref_.frames[n])) << "kept frame " << n << " changed";
    if (!kept[n]->StillNamed()) ++released;
  }
  EXPECT_GE(released, kKept - kParked) << "released while kept, their pages the host's";

  ASSERT_TRUE(helper_.Stop().has_value());
  EXPECT_EQ(HelperSurfaces(), 0u) << "left in /dev/shm after a normal stop";
  for (int n = 0; n < kKept; ++n) EXPECT_TRUE(Same(kept[n], ref_.frames[n])) << "frame " << n;
}

// Frames served from the read-ahead cache and after jumps go through the same
// surfaces; every one is the movie's own frame, byte for byte.
TEST_F(SurfaceReuseTest, FramesFromTheCacheAndAfterJumpsAreExactInReusedSurfaces) {
  ASSERT_TRUE(helper_.SetReadAhead(4));
  const int order[] = {0, 1, 2, 3, 90, 91, 92, 40, 41, 10, 11, 12, 13, 14, 149, 148, 147, 60, 61};
  std::set<uint32_t> ids;
  int reads = 0;
  for (int round = 0; round < 3; ++round)
    for (int n : order) {
      uint32_t id = 0;
      MappedFrame frame = Read(n, &id);
      ASSERT_TRUE(frame) << "frame " << n;
      EXPECT_TRUE(Same(frame, ref_.frames[n])) << "frame " << n << " in round " << round;
      ids.insert(id);
      ++reads;
      if (n % 3 == 0) usleep(30 * 1000);  // idle turns: the cache reads ahead
    }
  EXPECT_LT(ids.size(), static_cast<size_t>(reads) / 2) << "surfaces are reused";
}

}  // namespace
}  // namespace mh::testing
