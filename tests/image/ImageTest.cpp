/*
 * Checks how an Image keeps its description and its storage in step. A pixel type fixes the
 * derived numbers (code limits, colour model, padding, background), and a size with a type fixes
 * the stride and the block the row pointers lead into. The tests change public fields between
 * calls, then see what the next call keeps, rebuilds or frees. Storage is freed or reused only
 * while ownsStorage is true, so tests that clear the flag free the block themselves.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "image/Image.h"

namespace mh {
namespace {

TEST(PixelTypeTable, LookupAndFamilies) {
  for (const PixelTypeInfo& info : kPixelTypes) {
    SCOPED_TRACE(info.name);
    // Compares addresses, so the lookup must return the table's own entry. Two entries with the
    // same type code would fail here, since one of them could not be found.
    EXPECT_EQ(FindPixelType(info.type), &info);
  }
  EXPECT_EQ(FindPixelType(static_cast<PixelType>(300)), nullptr);
  EXPECT_EQ(FindPixelType(static_cast<PixelType>(-1)), nullptr);
  EXPECT_EQ(FindPixelType(static_cast<PixelType>(443)), nullptr);
  EXPECT_EQ(FindPixelTypeByPlatformFormat(FourCC("2vuy"))->type, CbYCrY8);
  // A platform format need not be four characters: plain numbers such as 24 share the same key
  // space.
  EXPECT_EQ(FindPixelTypeByPlatformFormat(24)->type, RGB8);
  EXPECT_EQ(FindPixelTypeByPlatformFormat(FourCC("v216"))->type, CbYCrY10);
  // The first character lands in the highest byte: B is 0x42, G 0x47, R 0x52, A 0x41.
  EXPECT_EQ(FourCC("BGRA"), 0x42475241u);
  EXPECT_TRUE(IsGrey(GreyAlpha16) && IsYCbCr(YCbCr16) && IsRgb(RGBA16));
  EXPECT_FALSE(IsGrey(CbYCrY8) || IsYCbCr(BGR8) || IsRgb(Undefined));
}

// Expected results of SetType for one type. yLow also stands for the low limit of Cb and alpha,
// and alphaSpan equals yHigh - yLow, for example 235 - 16 = 219.
struct TypeFacts {
  PixelType type;
  int32_t bytesPerPixel, bitDepth;
  uint32_t maxValue, yLow, yHigh, cHigh, alphaSpan;
  ColorModel model;
  int32_t matrix, tailPadding;
  // 1 for the CbYCrY types, 0 for full-width chroma, and 7 where the value put in before the call
  // must survive.
  uint32_t halfWidthChroma;
};

TEST(ImageSetType, DerivesEveryValueFromTheType) {
  // Y'CbCr limits are the 8-bit ones shifted up by the extra bits: at 10 bits 16, 235 and 240
  // become 64, 940 and 960. Grey and RGB use the full range from 0 to maxValue.
  const TypeFacts facts[] = {
      {Grey10, 2, 10, 1023, 0, 1023, 1023, 1023, ColorModel::Grey, 0, 2, 7},
      {CbYCrY8, 2, 8, 255, 16, 235, 240, 219, ColorModel::YCbCr709, 2, 0, 1},
      {CrYCb8, 3, 8, 255, 16, 235, 240, 219, ColorModel::YCbCr709, 2, 1, 0},
      {CbYCrY10Packed, 3, 10, 1023, 64, 940, 960, 876, ColorModel::YCbCr709, 2, 0, 1},
      {CbYCrY12, 8, 12, 4095, 256, 3760, 3840, 3504, ColorModel::YCbCr709, 2, 0, 1},
      {YCbCr14, 6, 14, 16383, 1024, 15040, 15360, 14016, ColorModel::YCbCr709, 2, 2, 0},
      {YCbCr16, 6, 16, 65535, 4096, 60160, 61440, 56064, ColorModel::YCbCr709, 2, 2, 0},
      {RGB8, 3, 8, 255, 0, 255, 255, 255, ColorModel::RGB, 0, 1, 7},
      {RGB16, 6, 16, 65535, 0, 65535, 65535, 65535, ColorModel::RGB, 0, 2, 7},
      {Undefined, 0, 0, 0, 0, 0, 0, 0, ColorModel::None, 0, 0, 7},
  };
  for (const TypeFacts& f : facts) {
    SCOPED_TRACE(f.type);
    Image im;
    im.halfWidthChroma = 7;  // non-Y'CbCr types leave it alone
    im.SetType(f.type);
    EXPECT_EQ(im.type, f.type);
    EXPECT_EQ(im.bytesPerPixel, f.bytesPerPixel);
    EXPECT_EQ(im.bitDepth, f.bitDepth);
    EXPECT_EQ(im.maxValue, f.maxValue);
    EXPECT_EQ(im.yLow, f.yLow);
    EXPECT_EQ(im.yHigh, f.yHigh);
    EXPECT_EQ(im.cbLow, f.yLow);
    EXPECT_EQ(im.crHigh, f.cHigh);
    EXPECT_EQ(im.alphaLow, f.yLow);
    EXPECT_EQ(im.alphaSpan, f.alphaSpan);
    EXPECT_EQ(im.colorModel, f.model);
    EXPECT_EQ(im.matrix, f.matrix);
    EXPECT_EQ(im.tailPadding, f.tailPadding);
    EXPECT_EQ(im.halfWidthChroma, f.halfWidthChroma);
  }
}

TEST(ImageSetType, UnlistedCodes) {
  Image im;
  im.SetType(CbYCrY8);
  // A marker: it survives as long as the background is not rebuilt.
  im.background.grey = 42;
  im.SetType(static_cast<PixelType>(300));  // outside every family
  // The code is stored even though nothing can be derived from it; maxValue keeps what CbYCrY8
  // gave.
  EXPECT_EQ(im.type, 300);
  EXPECT_EQ(im.maxValue, 255u);
  EXPECT_EQ(im.background.grey, 42);

  im.SetType(static_cast<PixelType>(205));  // inside the Y'CbCr range: background rebuilt
  EXPECT_EQ(im.bytesPerPixel, 2);
  EXPECT_EQ(im.background.grey, 0);
  EXPECT_EQ(im.background.cb, 112);

  im.SetType(Undefined);
  EXPECT_EQ(im.background.cb, 112);  // Undefined leaves the background alone
  EXPECT_EQ(im.colorModel, ColorModel::None);
}

TEST(ImageResize, BackgroundAndStrides) {
  Image im;
  ASSERT_TRUE(im.Resize(1920, 1080, CbYCrY8));
  // Two bytes for each pixel: 1920 * 2.
  EXPECT_EQ(im.stride, 3840);
  EXPECT_EQ(im.background.max, 255u);
  EXPECT_EQ(im.background.model, ColorModel::YCbCr709);
  // Background components count from the low limit, not from zero: black is 0, neutral chroma is
  // 128 - 16 = 112 and opaque alpha is 235 - 16 = 219.
  EXPECT_EQ(im.background.y, 0);
  EXPECT_EQ(im.background.cb, 112);
  EXPECT_EQ(im.background.cr, 112);
  EXPECT_EQ(im.background.alpha, 219);
  EXPECT_TRUE(im.valid && im.ownsStorage);
  // Rows lie back to back in one block, which is what lets other tests fill or compare the whole
  // image through rows[0].
  EXPECT_EQ(im.rows[1079], im.rows[0] + 1079 * 3840);

  // CbYCrY types store whole pairs, so an odd width rounds up: 1919 pixels take 1920 * 2 = 3840
  // bytes, and a single CbYCrY16 pixel takes a full 8-byte pair. Types without pairs get no row
  // padding: 5 * 3 = 15 for RGB8.
  struct Case {
    PixelType type;
    int32_t width, stride;
  } cases[] = {{CbYCrY8, 1919, 3840}, {CbYCrY10Packed, 1920, 40960}, {CbYCrY10Packed, 7, 256},
               {CbYCrY16, 1, 8}, {RGB8, 5, 15}, {YCbCr10, 3, 18}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Image i;
    ASSERT_TRUE(i.Resize(c.width, 2, c.type));
    EXPECT_EQ(i.stride, c.stride);
    // The padding is added once, after the last row, not to each row: RGB8 gives 2 * 15 + 1 = 31.
    EXPECT_EQ(i.BlockSize(), 2 * c.stride + i.tailPadding);
  }
}

TEST(ImageResize, KeepsStorageWhenItCan) {
  Image im;
  ASSERT_TRUE(im.Resize(4, 2, BGRA8));
  uint8_t* block = im.rows[0];
  // 32 bytes is the whole block: 4 pixels of 4 bytes in 2 rows.
  std::memset(block, 0x5A, 32);
  im.background.r = 9;
  EXPECT_TRUE(im.Resize(4, 2, BGRA8));  // same everything: nothing changes
  EXPECT_EQ(im.background.r, 9);

  ASSERT_TRUE(im.Resize(4, 2, ARGB8));  // same stride: bytes reinterpreted
  EXPECT_EQ(im.rows[0], block);
  EXPECT_EQ(im.type, ARGB8);
  EXPECT_EQ(im.rows[0][31], 0x5A);
  // The block was reused, but the type changed, so the background was rebuilt and the 9 is gone.
  EXPECT_EQ(im.background.r, 0);

  // Not owning the block: always a new one, the old one is left alone.
  uint8_t foreign[32];
  std::memset(foreign, 1, sizeof foreign);
  // Both row pointers must move, as each is stored separately.
  im.rows[0] = foreign;
  im.rows[1] = foreign + 16;
  // Has to be cleared before the next Resize, which would otherwise free a stack array.
  im.ownsStorage = false;
  delete[] block;
  // Size and type already match, yet without ownership the early exit must not be taken.
  ASSERT_TRUE(im.Resize(4, 2, ARGB8));
  EXPECT_NE(im.rows[0], foreign);
  EXPECT_TRUE(im.ownsStorage);
  EXPECT_EQ(foreign[0], 1);
}

TEST(ImageResize, UndefinedTypeFailsWithMessage) {
  Image im;
  // Capture lasts until GetCapturedStderr, so only the Resize between them can add to the text
  // compared.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(im.Resize(4, 4, Undefined));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Resizing an image of undefined type\n");
  EXPECT_FALSE(im.valid);
}

TEST(ImageAllocate, RejectsZeroAndOverflow) {
  Image im;
  ASSERT_TRUE(im.Resize(8, 8, Grey8));
  const struct {
    int32_t w, h, s;
  } zeros[] = {{0, 10, 10}, {10, 0, 10}, {10, 10, 0}};
  for (const auto& z : zeros) {
    // A zero argument is refused before the current storage is touched, unlike the overflow below,
    // which empties the image.
    EXPECT_FALSE(im.Allocate(z.w, z.h, z.s));
    EXPECT_TRUE(im.valid);  // unchanged
    EXPECT_EQ(im.width, 8);
  }
  // 65536 * 32768 bytes does not fit signed 32-bit: the image is left empty.
  EXPECT_FALSE(im.Allocate(32768, 65536, 32768));
  EXPECT_FALSE(im.valid);
  EXPECT_EQ(im.width, 0);
  EXPECT_EQ(im.height, 0);
  EXPECT_EQ(im.stride, 0);
  EXPECT_EQ(im.rows, nullptr);
  EXPECT_FALSE(im.Allocate(4, -2, 4));
  // 70000 * 70000 is 4.9 billion, too large even at one byte for each pixel.
  EXPECT_FALSE(im.Resize(70000, 70000, RGBA16));  // stride*height overflow via Resize
  // A later Resize allocates afresh.
  EXPECT_TRUE(im.Resize(3, 3, Grey8));
  EXPECT_TRUE(im.valid);
}

TEST(ImageCopyFrom, CopiesPixelsAndDescription) {
  Image src;
  ASSERT_TRUE(src.Resize(3, 2, CbYCrA8));
  // 24 bytes cover both rows: stride 3 * 4 = 12, times 2.
  for (int32_t i = 0; i < 24; ++i) src.rows[0][i] = static_cast<uint8_t>(i);
  // Limits unlike the type's defaults, so a copy that merely set the type would be noticed.
  src.yLow = 0, src.yHigh = 255, src.alphaLow = 5, src.alphaHigh = 200;
  src.SetMatrix(Matrix601);

  Image dst;
  ASSERT_TRUE(dst.CopyFrom(src));
  EXPECT_EQ(dst.width, 3);
  EXPECT_EQ(dst.stride, 12);
  EXPECT_EQ(0, std::memcmp(dst.rows[0], src.rows[0], 24));
  EXPECT_EQ(dst.matrix, Matrix601);
  EXPECT_EQ(dst.colorModel, ColorModel::YCbCr601);
  EXPECT_EQ(dst.yHigh, 255u);
  // 200 - 5: the span follows the copied alpha limits.
  EXPECT_EQ(dst.alphaSpan, 195u);
  // The background comes from the type, not the copied fields.
  EXPECT_EQ(dst.background.model, ColorModel::YCbCr709);
  EXPECT_EQ(dst.background.alpha, 219);

  // Same height and stride, different width: storage kept, width taken.
  Image narrow;
  ASSERT_TRUE(narrow.Resize(6, 2, CbYCrY8));  // stride 12 as well
  uint8_t* kept = narrow.rows[0];
  ASSERT_TRUE(narrow.CopyFrom(src));
  EXPECT_EQ(narrow.rows[0], kept);
  EXPECT_EQ(narrow.width, 3);
  EXPECT_EQ(narrow.type, CbYCrA8);
  EXPECT_EQ(0, std::memcmp(narrow.rows[1], src.rows[1], 12));
}

// For Y'CbCr types the matrix picks the model, and an unknown matrix gives None. RGB and grey
// types keep their own model whatever the matrix, and Undefined stays None.
TEST(ImageSetMatrix, DerivesModelByFamily) {
  struct Case {
    PixelType type;
    YCbCrMatrix matrix;
    ColorModel model;
  } cases[] = {{CbYCrY8, MatrixNone, ColorModel::None}, {CbYCrY8, Matrix601, ColorModel::YCbCr601},
               {CbYCrY8, Matrix240M, ColorModel::YCbCr240M},
               {CbYCrY8, static_cast<YCbCrMatrix>(9), ColorModel::None},
               {BGRA8, Matrix601, ColorModel::RGB}, {Grey16, Matrix709, ColorModel::Grey},
               {Undefined, Matrix709, ColorModel::None}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Image im;
    // SetType comes first because it sets a matrix and model of its own, which would overwrite
    // those under test.
    im.SetType(c.type);
    im.SetMatrix(c.matrix);
    // The matrix is stored as given, even when it is unknown or has no bearing on the model.
    EXPECT_EQ(im.matrix, c.matrix);
    EXPECT_EQ(im.colorModel, c.model);
  }
}

TEST(ImageOwnership, ReleasedBlockIsNotFreedByTheImage) {
  uint8_t* block = nullptr;
  {
    Image im;
    ASSERT_TRUE(im.Resize(4, 4, Grey8));
    block = im.rows[0];
    // Hands the block to the test: the destructor at the end of this scope must leave it alone,
    // and the delete[] below becomes the only release.
    im.ownsStorage = false;
  }
  block[0] = 1;  // still ours: the sanitizer would flag a use after free
  delete[] block;
}

}  // namespace
}  // namespace mh
