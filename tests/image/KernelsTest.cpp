/*
 * Runs the row kernels that widen, halve and rescale Y'CbCr data on images a few pixels wide,
 * where pair, group and edge handling all show. Sources are written and results read as stored
 * codes through SetRawPixel and GetRawPixel, so most checks do not depend on byte layout. Some
 * tests give the destination only a type and rely on the kernel to size it; the packed and range
 * tests size it first. Expected values pin the rounding, which differs between kernels.
 */
#include <gtest/gtest.h>

#include "image/Image.h"
#include "image/Kernels.h"

namespace mh {
namespace {

// Builds a pixel from stored codes, so 8-bit black is y = 16, not 0.
Pixel Raw(int32_t y, int32_t cb, int32_t cr) {
  Pixel p;
  p.y = y, p.cb = cb, p.cr = cr;
  return p;
}

// The third argument is neutral chroma. A mean ending in .5 goes to the neighbour nearer to it:
// 100.5 becomes 101, 150.5 becomes 150. A whole mean, as of 90 and 90, stays as it is.
TEST(RoundTowardNeutral, HalvesMoveTowardGrey) {
  EXPECT_EQ(RoundTowardNeutral(100, 101, 128), 101);
  EXPECT_EQ(RoundTowardNeutral(150, 151, 128), 150);
  EXPECT_EQ(RoundTowardNeutral(127, 128, 128), 128);
  EXPECT_EQ(RoundTowardNeutral(128, 129, 128), 128);
  EXPECT_EQ(RoundTowardNeutral(90, 90, 128), 90);
}

// The first pixel of a pair keeps the pair's chroma, the second takes the mean with the next pair,
// and the last pixel, having no next pair, repeats its own.
TEST(UpsampleChroma8, SpreadsAndInterpolates) {
  for (PixelType out : {CbYCrA8, CrYCb8}) {
    SCOPED_TRACE(out);
    struct Case {
      int32_t cbA, cbB, pixel1;
    } cases[] = {{100, 101, 101}, {150, 151, 150}};
    for (const Case& c : cases) {
      Image src;
      ASSERT_TRUE(src.Resize(4, 1, CbYCrY8));
      // Both pixels of a pair get the same chroma because CbYCrY8 stores one Cb and one Cr for the
      // two.
      src.SetRawPixel(0, 0, Raw(20, c.cbA, 200));
      src.SetRawPixel(1, 0, Raw(21, c.cbA, 200));
      src.SetRawPixel(2, 0, Raw(22, c.cbB, 201));
      src.SetRawPixel(3, 0, Raw(23, c.cbB, 201));
      Image dst;
      // Only the type is set: the kernel must give the destination the source's size, which the
      // width check below confirms before pixels are read.
      dst.SetType(out);
      UpsampleChroma8(src, dst);
      ASSERT_EQ(dst.width, 4);
      EXPECT_EQ(dst.GetRawPixel(1, 0).cb, c.pixel1);
      EXPECT_EQ(dst.GetRawPixel(1, 0).cr, 200);  // 200.5 above neutral rounds down
      EXPECT_EQ(dst.GetRawPixel(1, 0).y, 21);
      EXPECT_EQ(dst.GetRawPixel(3, 0).cb, c.cbB);
      EXPECT_EQ(dst.GetRawPixel(3, 0).y, 23);
      // The source has no alpha, so the result reads as opaque, 235 in stored codes. This holds
      // for CrYCb8 too, which has no alpha byte.
      EXPECT_EQ(dst.GetRawPixel(0, 0).alpha, 235);
    }
  }
  // Width 1 is half a pair with no neighbour: its chroma must pass through unchanged.
  Image one;
  ASSERT_TRUE(one.Resize(1, 1, CbYCrY8));
  one.SetRawPixel(0, 0, Raw(50, 60, 70));
  Image dst;
  dst.SetType(CbYCrA8);
  UpsampleChroma8(one, dst);
  const Pixel p = dst.GetRawPixel(0, 0);
  EXPECT_EQ(p.y, 50);
  EXPECT_EQ(p.cb, 60);
  EXPECT_EQ(p.cr, 70);
}

TEST(UpsampleChroma16, MatchesTheEightBitRules) {
  Image src;
  ASSERT_TRUE(src.Resize(5, 1, CbYCrY10));
  src.SetRawPixel(0, 0, Raw(100, 400, 600));
  src.SetRawPixel(1, 0, Raw(101, 400, 600));
  src.SetRawPixel(2, 0, Raw(102, 401, 601));
  src.SetRawPixel(3, 0, Raw(103, 401, 601));
  // The fifth pixel is alone in its pair, but its chroma still feeds the mean for pixel 3.
  src.SetRawPixel(4, 0, Raw(104, 700, 300));
  Image dst;
  dst.SetType(YCbCr10);
  UpsampleChroma16(src, dst);
  EXPECT_EQ(dst.GetRawPixel(1, 0).cb, 401);  // below 512: up
  EXPECT_EQ(dst.GetRawPixel(1, 0).cr, 600);  // above 512: down
  EXPECT_EQ(dst.GetRawPixel(3, 0).cb, 550);  // (401 + 700) / 2 = 550.5, above: down
  EXPECT_EQ(dst.GetRawPixel(3, 0).cr, 451);  // (601 + 300) / 2 = 450.5, below: up
  EXPECT_EQ(dst.GetRawPixel(4, 0).y, 104);   // odd width: its own pair
  EXPECT_EQ(dst.GetRawPixel(4, 0).cb, 700);
}

TEST(UpsampleChroma10Packed, GroupsAndTail) {
  Image src;
  // Six pixels make a packed group, so width 8 gives one full group and a tail of two.
  ASSERT_TRUE(src.Resize(8, 1, CbYCrY10Packed));
  // Pairs' chroma: 100, 200, 300 in the first group, 401 in the tail group.
  const int32_t cbs[] = {100, 200, 300, 401};
  for (int x = 0; x < 8; ++x) src.SetRawPixel(x, 0, Raw(64 + x, cbs[x / 2], cbs[x / 2] + 1));
  Image dst;
  ASSERT_TRUE(dst.Resize(8, 1, YCbCr10));
  UpsampleChroma10Packed(src, dst);
  // Pixel 5 is the last of the full group and averages with the tail's chroma: (300 + 401) / 2.
  // This kernel drops the half, where rounding toward 512 would give 351.
  const int32_t wantCb[] = {100, 150, 200, 250, 300, 350, 401, 401};  // 350.5 truncates
  for (int x = 0; x < 8; ++x) {
    SCOPED_TRACE(x);
    const Pixel p = dst.GetRawPixel(x, 0);
    EXPECT_EQ(p.y, 64 + x);
    EXPECT_EQ(p.cb, wantCb[x]);
    // Cr was written one above Cb, and the same truncation keeps that distance: (301 + 402) / 2
    // gives 351. Swapped channels would fail.
    EXPECT_EQ(p.cr, wantCb[x] + 1);
  }
}

TEST(DownsampleChroma, AveragesPairsAndRepeatsTheLastLuma) {
  Image src;
  ASSERT_TRUE(src.Resize(3, 1, CrYCb8));
  src.SetRawPixel(0, 0, Raw(10, 100, 150));
  src.SetRawPixel(1, 0, Raw(11, 101, 151));
  src.SetRawPixel(2, 0, Raw(12, 50, 60));
  Image dst;
  dst.SetType(CbYCrY8);
  DownsampleChroma8(src, dst);
  // Bytes run Cb, Y, Cr, Y. The first pair averages 100 and 101 up to 101, and 150 and 151 down to
  // 150, both toward 128. The third pixel has no partner, so its chroma is taken as it is and its
  // luma 12 fills both places.
  const uint8_t want[] = {101, 10, 150, 11, 50, 12, 60, 12};
  ASSERT_EQ(dst.stride, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(dst.rows[0][i], want[i]) << i;

  Image deep;
  ASSERT_TRUE(deep.Resize(3, 1, YCbCr16));
  deep.SetRawPixel(0, 0, Raw(1000, 30000, 40000));
  deep.SetRawPixel(1, 0, Raw(2000, 30001, 40001));
  deep.SetRawPixel(2, 0, Raw(3000, 5, 6));
  Image pairs;
  pairs.SetType(CbYCrY16);
  DownsampleChroma16(deep, pairs);
  const Pixel p0 = pairs.GetRawPixel(0, 0), p1 = pairs.GetRawPixel(1, 0), p2 = pairs.GetRawPixel(2, 0);
  // Neutral is 32768 at 16 bits, so 30000.5 rises to 30001 while 40000.5 falls to 40000.
  EXPECT_EQ(p0.cb, 30001);
  EXPECT_EQ(p0.cr, 40000);
  EXPECT_EQ(p1.y, 2000);
  EXPECT_EQ(p2.y, 3000);
  EXPECT_EQ(p2.cb, 5);
}

// Each code is moved by its distance from the low limit, scaled by the ratio of the spans. Luma
// 100 from 8 to 10 bits: 64 + (100 - 16) * 876 / 219 = 400. Going down, 502 gives 16 + 438 / 4 =
// 125.5, stored as 125.
TEST(RemapRanges, StandardRangesAndClamping) {
  struct Case {
    PixelType from, to;
    int32_t y, yOut, c, cOut;
  } cases[] = {{CrYCb8, YCbCr10, 16, 64, 16, 64},       {CrYCb8, YCbCr10, 100, 400, 128, 512},
               {CrYCb8, YCbCr10, 235, 940, 240, 960},   {YCbCr10, CrYCb8, 502, 125, 512, 128},
               {YCbCr10, CrYCb8, 64, 16, 960, 240},     {YCbCr10, YCbCr16, 64, 4096, 940, 60160},
               {YCbCr10, YCbCr16, 940, 60160, 512, 32768},
               // out of range: clamped to the destination's code range, not wrapped
               {YCbCr10, YCbCr16, 1023, 65472, 0, 0},   {YCbCr16, CrYCb8, 65535, 255, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << "->" << c.to << " " << c.y);
    Image src, dst;
    ASSERT_TRUE(src.Resize(1, 1, c.from));
    ASSERT_TRUE(dst.Resize(1, 1, c.to));
    src.SetRawPixel(0, 0, Raw(c.y, c.c, c.c));
    RemapRanges(src, dst);
    const Pixel p = dst.GetRawPixel(0, 0);
    EXPECT_EQ(p.y, c.yOut);
    EXPECT_EQ(p.cb, c.cOut);
    EXPECT_EQ(p.cr, c.cOut);
  }
}

TEST(RemapRanges, PackedWordsKeepTheirNeighbours) {
  // A source range of four codes makes every result overflow or underflow the
  // destination's 10-bit fields; each must stay inside its own field.
  Image src;
  ASSERT_TRUE(src.Resize(6, 1, CbYCrY8));
  // The low limits stay at 16, leaving a span of 4. Luma is then scaled by 876 / 4 = 219 and
  // chroma by 896 / 4 = 224.
  src.yHigh = src.cbHigh = src.crHigh = 20;
  // Luma 255 maps to 64 + 239 * 219, far above 1023, and Cb 0 maps to 64 - 16 * 224, below zero.
  // Cr 18 stays in range at 512, so a carry or borrow from a neighbour would show in it. Six
  // pixels fill one whole packed group.
  for (int x = 0; x < 6; ++x) src.SetRawPixel(x, 0, Raw(255, 0, 18));
  Image dst;
  ASSERT_TRUE(dst.Resize(6, 1, CbYCrY10Packed));
  RemapRanges(src, dst);
  for (int x = 0; x < 6; ++x) {
    SCOPED_TRACE(x);
    const Pixel p = dst.GetRawPixel(x, 0);
    EXPECT_EQ(p.y, 1023);
    EXPECT_EQ(p.cb, 0);
    EXPECT_EQ(p.cr, 64 + 2 * 224);
  }
}

}  // namespace
}  // namespace mh
