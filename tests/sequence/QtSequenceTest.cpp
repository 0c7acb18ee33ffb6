// The sequence's own rules: construction, codec setters, the state rules of
// open and close, and what it reads from a movie into its fields.

#include <gtest/gtest.h>

#include <memory>

#include "cache/FrameCache.h"
#include "e2e/Movies.h"
#include "image/Image.h"
#include "sequence/QtSequence.h"

namespace mh {
namespace {

// Packs four characters with the first in the highest byte, so "avc1" is 0x61766331. The casts to
// uint8_t keep a negative char from spreading its sign into the other bytes. The text must have at
// least four characters.
constexpr uint32_t Code(const char* s) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

TEST(QtSequence, StartsClosedWithTheDefaults) {
  QtSequence s;
  EXPECT_EQ(s.GetFrameRate(), 0.0f);
  EXPECT_EQ(s.codecName, "unknown");
  EXPECT_EQ(s.codecType, Code("raw "));
  EXPECT_EQ(s.mode, SequenceMode::Closed);
  EXPECT_TRUE(s.hasVideo);
  EXPECT_EQ(s.frameCache->count(), 0);
}

TEST(QtSequence, CodecSetters) {
  // The type takes the first four characters and fills missing ones with zero bytes, so "ab" gives
  // 0x61620000. The name keeps the text whole, even the fifth character of "apch5".
  const struct {
    const char* text;
    uint32_t type;
  } byText[] = {{"avc1", Code("avc1")}, {"apch5", Code("apch")}, {"ab", 0x61620000u}, {"", 0u}};
  for (const auto& c : byText) {
    QtSequence s;
    s.SetCodec(c.text);
    EXPECT_EQ(s.codecType, c.type) << c.text;
    EXPECT_EQ(s.codecName, c.text);
  }
  // Indices outside the list, such as 7 and -1, fall back to "raw ", the same as 4 and 5.
  const struct {
    int32_t index;
    const char* codec;
  } byIndex[] = {{0, "avc1"}, {1, "h263"}, {2, "h261"}, {3, "mp4v"}, {4, "raw "},
                 {5, "raw "}, {6, "mjpa"}, {7, "raw "}, {-1, "raw "}};
  for (const auto& c : byIndex) {
    QtSequence s;
    s.SetCodecByIndex(c.index);
    EXPECT_EQ(s.codecName, c.codec) << c.index;
    EXPECT_EQ(s.codecType, Code(c.codec)) << c.index;
  }
}

TEST(QtSequence, FailedOpenLeavesItClosedWithTheReason) {
  QtSequence s;
  EXPECT_FALSE(s.Open("/nonexistent/movie.mov", false));
  EXPECT_EQ(s.mode, SequenceMode::Closed);
  EXPECT_EQ(s.lastError, kNoDataReference);
  // Reading while closed fails and leaves the reason alone.
  std::unique_ptr<Image> image;
  EXPECT_FALSE(s.ReadFrame(0, &image));
  EXPECT_EQ(s.lastError, kNoDataReference);
  EXPECT_FALSE(image);
}

// Opens a fresh ten-frame interlaced ProRes movie for each test. The sequence is declared last, so
// it is destroyed before the directory that holds its file.
class OpenMovie : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("m.mov");
    ASSERT_TRUE(testing::MakeMovie(
        path_, {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v", "10", "-c:v",
                "prores_ks", "-profile:v", "3", "-flags", "+ildct+ilme", "-top", "1"}));
    ASSERT_TRUE(s_.Open(path_, false));
  }
  testing::TempDir dir_;
  std::string path_;
  QtSequence s_;
};

TEST_F(OpenMovie, ReadsTheStreamFieldsAndFramesOfTheMovie) {
  EXPECT_EQ(s_.mode, SequenceMode::Reading);
  EXPECT_EQ(s_.width, 320);
  EXPECT_EQ(s_.height, 240);
  EXPECT_EQ(s_.frameCount, 10);
  EXPECT_FLOAT_EQ(s_.GetFrameRate(), 25.0f);
  EXPECT_EQ(s_.codecName, "apch");
  EXPECT_EQ(s_.GetInterlaceMode(), 4);     // two fields, top first
  EXPECT_EQ(s_.colorMatrix, kMatrix601);  // no colour information below 720 x 480
  EXPECT_EQ(s_.frameTimes.size(), 10u);

  std::unique_ptr<Image> image;
  ASSERT_TRUE(s_.ReadFrame(9, &image));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->type, CbYCrY10Packed);
  EXPECT_EQ(image->width, 320);
  EXPECT_EQ(image->matrix, Matrix601);
  EXPECT_EQ(s_.decodedPixelFormat, Code("v210"));
  // Ten frames are numbered 0 to 9, so 10 is the first number past the end.
  EXPECT_FALSE(s_.ReadFrame(10, &image));
  EXPECT_EQ(s_.lastError, kBadTiming);
}

TEST_F(OpenMovie, CloseResetsWhatItMustAndKeepsTheRest) {
  // An empty image is enough here, since only the cache's count is looked at: it must survive the
  // close and be gone after the next open.
  s_.frameCache->Store(3, std::make_unique<Image>());
  EXPECT_TRUE(s_.Close());
  EXPECT_EQ(s_.mode, SequenceMode::Closed);
  EXPECT_EQ(s_.GetInterlaceMode(), 0);
  EXPECT_TRUE(s_.frameTimes.empty());
  EXPECT_FALSE(s_.hasAudio);
  EXPECT_EQ(s_.frameCount, 10);  // kept into the next open
  EXPECT_EQ(s_.width, 320);
  EXPECT_EQ(s_.frameCache->count(), 1);
  EXPECT_TRUE(s_.Close());  // closing twice is harmless
  // A new open never serves the old movie's cached frames.
  ASSERT_TRUE(s_.Open(path_, false));
  EXPECT_EQ(s_.frameCache->count(), 0);
}

}  // namespace
}  // namespace mh
