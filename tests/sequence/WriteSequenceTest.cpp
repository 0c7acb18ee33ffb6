// The sequence's write side without the process: the encoder input choice
// and the significant bits it sets, the frame-timing rules, and frames written
// from images of every pixel type.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "e2e/Movies.h"
#include "image/Image.h"
#include "image/PixelType.h"
#include "sequence/QtSequence.h"

namespace mh {
namespace {

TEST(EncoderInputChoice, SignificantBitsFollowTheNegotiatedTypes) {
  const struct {
    const char* codec;
    PixelType type;
    PixelType after;
    uint32_t format;
    int32_t bits;  // significantBits afterwards, starting from 7
  } cases[] = {
      {"apch", CbYCrY10Packed, CbYCrY10Packed, FourCC("v210"), 10},
      {"none", CbYCrY10Packed, CbYCrY8, FourCC("2vuy"), 10},
      {"2vuy", CbYCrY12, RGB16, FourCC("b48r"), 12},
      {"apch", CbYCrY14, RGB16, FourCC("b48r"), 14},
      {"apch", RGB10Packed, RGB16, FourCC("b48r"), 10},
      {"apch", CbYCrY8, CbYCrY8, FourCC("2vuy"), 7},   // unchanged
      {"apch", RGBA8, BGRA8, FourCC("BGRA"), 7},       // fixed, no encoder asked
      {"apch", RGBA16, ARGB16, FourCC("b64a"), 7},
      {"apch", Grey8, RGB8, 24, 7},
      {"avc1", CbYCr10Packed, CbYCr10Packed, FourCC("v410"), 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " " + std::to_string(c.type));
    QtSequence s;
    s.SetCodec(c.codec);
    s.significantBits = 7;
    PixelType type = c.type;
    uint32_t format = 0;
    ASSERT_TRUE(s.ChooseEncoderInputFormat(&type, &format));
    EXPECT_EQ(type, c.after);
    EXPECT_EQ(format, c.format);
    EXPECT_EQ(s.significantBits, c.bits);
  }
  // No input format: the type, bits and the codec as the format are left.
  for (PixelType none : {Undefined, YCbCr10, YCbCr16, static_cast<PixelType>(999)}) {
    QtSequence s;
    s.SetCodec("apch");
    s.significantBits = 7;
    PixelType type = none;
    uint32_t format = 0;
    EXPECT_FALSE(s.ChooseEncoderInputFormat(&type, &format));
    EXPECT_EQ(type, none);
    EXPECT_EQ(format, FourCC("apch"));
    EXPECT_EQ(s.significantBits, 7);
  }
}

class WriteSequence : public ::testing::Test {
 protected:
  void Open(const char* codec, float rate, int w = 64, int h = 32) {
    s.SetCodec(codec);
    s.width = w;
    s.height = h;
    s.SetFrameRate(rate);
    ASSERT_TRUE(s.Open(path, true)) << s.lastError;
  }
  // A frame the movie takes as it is.
  std::unique_ptr<Image> Frame(PixelType type) {
    auto image = std::make_unique<Image>();
    image->Resize(s.width, s.height, type);
    const int32_t top = int32_t(image->maxValue);
    const int32_t luma = int32_t(image->yHigh - image->yLow);
    const int32_t chroma = int32_t(image->cbHigh - image->cbLow);
    for (int32_t y = 0; y < image->height; ++y)
      for (int32_t x = 0; x < image->width; ++x) {
        Pixel p = image->background;
        const int32_t v = (x * 7 + y * 3) % 300;  // within every range below
        p.r = v * top / 300;
        p.g = top - p.r;
        p.b = (v * 3 % 300) * top / 300;
        p.grey = p.r;
        p.y = v * luma / 300;
        // Chroma in gentle ramps, so that 4:2:2 layouts hold it whatever
        // filter moves it between resolutions.
        p.cb = chroma / 4 + x * chroma / (2 * image->width);
        p.cr = chroma / 4 + y * chroma / (2 * image->height);
        p.alpha = int32_t(p.max);
        image->SetPixel(x, y, p);
      }
    return image;
  }
  testing::TempDir dir;
  std::string path = dir.File("w.mov");
  QtSequence s;
};

TEST_F(WriteSequence, DefaultTimingAppendsEachFramesEnd) {
  Open("apcn", 25);
  EXPECT_EQ(s.timeScale, 30000);
  EXPECT_EQ(s.frameDuration, 1200);
  EXPECT_FALSE(s.frameTimesGiven);
  auto image = Frame(CbYCrY8);
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(s.WriteFrame(n, *image));
  EXPECT_EQ(s.frameTimes, (std::vector<int32_t>{0, 1200, 2400, 3600}));
  EXPECT_EQ(s.encodedFrameContext->nextDisplayTime, 3600);
}

TEST_F(WriteSequence, SuppliedTimesGiveEachFrameItsGap) {
  s.timeScale = 30000;
  s.frameTimes = {0, 1000, 3000};
  Open("apcn", 29.97f);
  EXPECT_TRUE(s.frameTimesGiven);
  EXPECT_EQ(s.frameDuration, 1001);
  auto image = Frame(CbYCrY8);
  int64_t before = 0;
  std::vector<int64_t> lengths;
  for (int n = 0; n < 3; ++n) {
    ASSERT_TRUE(s.WriteFrame(n, *image));
    lengths.push_back(s.encodedFrameContext->nextDisplayTime - before);
    before = s.encodedFrameContext->nextDisplayTime;
  }
  EXPECT_EQ(lengths, (std::vector<int64_t>{1000, 2000, 1001}));
  EXPECT_EQ(s.frameTimes, (std::vector<int32_t>{0, 1000, 3000}));  // nothing appended
  // Closing ends the host's times: the next movie is written on the default.
  s.Close();
  Open("apcn", 25);
  EXPECT_EQ(s.timeScale, 30000);
  EXPECT_FALSE(s.frameTimesGiven);
  EXPECT_EQ(s.frameTimes, (std::vector<int32_t>{0}));
}

TEST_F(WriteSequence, RejectedFrameAdvancesTimeButIsNotAppended) {
  Open("apcn", 25);
  auto image = Frame(CbYCrY8);
  ASSERT_TRUE(s.WriteFrame(0, *image));
  // A frame the writer no longer takes (the movie is finished under it).
  s.writer->Finish();
  EXPECT_FALSE(s.WriteFrame(1, *image));
  EXPECT_EQ(s.encodedFrameContext->nextDisplayTime, 2400);
  EXPECT_EQ(s.frameTimes, (std::vector<int32_t>{0, 1200}));
}

TEST_F(WriteSequence, WritingNeedsAMovieOpenForWriting) {
  auto image = std::make_unique<Image>();
  image->Resize(8, 8, RGB8);
  EXPECT_FALSE(s.WriteFrame(0, *image));
  s.width = 8;
  s.height = 8;
  s.SetFrameRate(0);
  EXPECT_FALSE(s.Open(path, true));
  EXPECT_EQ(s.lastError, kBadStreamInfo);
  EXPECT_EQ(s.mode, SequenceMode::Closed);
}

// Every pixel type with an encoder input format goes through WriteFrame and
// reads back as the same picture, in a lossless code.
TEST_F(WriteSequence, EveryPixelTypeWritesAndReadsBack) {
  for (const PixelTypeInfo& info : kPixelTypes) {
    if (info.type == Undefined || (info.type >= YCbCr10 && info.type <= YCbCr16)) continue;
    SCOPED_TRACE(info.name);
    // 16-bit words need a deep lossless code; everything else fits 'v410' or PNG.
    const char* codec = IsYCbCr(info.type) ? "v410" : "png ";
    Open(codec, 25);
    auto image = Frame(info.type);
    image->SetMatrix(Matrix709);
    ASSERT_TRUE(s.WriteFrame(0, *image));
    s.Close();

    ASSERT_TRUE(s.Open(path, false));
    std::unique_ptr<Image> back;
    ASSERT_TRUE(s.ReadFrame(0, &back));
    // Compared in 16-bit RGB, which holds either side without clipping.
    Image a, b;
    ASSERT_TRUE(a.Resize(s.width, s.height, RGB16));
    ASSERT_TRUE(b.Resize(s.width, s.height, RGB16));
    image->ConvertTo(a);
    back->ConvertTo(b);
    uint32_t worst = 0;
    for (int32_t y = 0; y < a.height; ++y)
      for (int32_t x = 0; x < a.width; ++x)
        for (int k = 0; k < 3; ++k) {
          const Pixel pa = a.GetPixel(x, y), pb = b.GetPixel(x, y);
          const int32_t p = k == 0 ? pa.r : k == 1 ? pa.g : pa.b;
          const int32_t q = k == 0 ? pb.r : k == 1 ? pb.g : pb.b;
          worst = std::max(worst, uint32_t(std::abs(p - q)));
        }
    // 8-bit samples, one matrix round trip and chroma moved between 4:2:2 and
    // 4:4:4 by other filters than the engine's: a few 8-bit steps of 257. A
    // wrong layout, order or byte swap is off by far more.
    EXPECT_LE(worst, 6u * 257u) << "type " << info.type << " via " << codec;
    s.Close();
  }
}

}  // namespace
}  // namespace mh
