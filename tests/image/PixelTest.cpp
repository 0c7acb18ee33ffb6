/*
 * Checks the two conversions a Pixel does on itself, using the maximum and colour model it
 * carries. Rescale changes the pixel in place and records the new maximum; ToGrey returns a new
 * pixel and leaves the original usable. The model decides which components take part, so the tests
 * also fill components of other families and check what becomes of them.
 */
#include <gtest/gtest.h>

#include "image/Pixel.h"

namespace mh {
namespace {

Pixel GreyPixel(uint32_t max, int32_t grey, int32_t alpha) {
  Pixel p;
  p.max = max;
  p.model = ColorModel::Grey;
  p.grey = grey;
  p.alpha = alpha;
  return p;
}

struct RescaleCase {
  uint32_t from, to;
  int32_t in, out;
};

TEST(PixelRescale, MapsComponentsLikeTheReferenceValues) {
  // Narrowing adds half a step, shifts and clamps: 5 gives (5 + 2) >> 2 = 1, 6 gives 2, and 1022
  // would give 256 but stops at 255. 400 and 300 both need 9 bits, so there is no shift. Widening
  // 112 gives 112 * 1023 / 255 = 449.3, cut to 449; -6 gives -24, cut toward zero.
  const RescaleCase cases[] = {
      // narrowing 10 -> 8 bits: shift by 2, halves round up, clamp
      {1023, 255, 0, 0}, {1023, 255, 1, 0}, {1023, 255, 2, 1}, {1023, 255, 3, 1},
      {1023, 255, 5, 1}, {1023, 255, 6, 2}, {1023, 255, 876, 219}, {1023, 255, 448, 112},
      {1023, 255, 1021, 255}, {1023, 255, 1022, 255}, {1023, 255, 1023, 255},
      {1023, 255, -1, 0}, {1023, 255, -2, 0}, {1023, 255, -6, 0},
      {65535, 255, 32767, 128}, {65535, 255, 65535, 255},
      // same whole-bit count: clamp only
      {400, 300, 350, 300}, {400, 300, 299, 299}, {400, 300, -5, 0},
      // widening scales by the ratio and truncates, unclamped
      {255, 1023, 1, 4}, {255, 1023, 16, 64}, {255, 1023, 112, 449}, {255, 1023, 128, 513},
      {255, 1023, 219, 878}, {255, 1023, 235, 942}, {255, 1023, 255, 1023},
      {255, 1023, -6, -24}, {255, 65535, 128, 32896},
  };
  for (const RescaleCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << "->" << c.to << " of " << c.in);
    Pixel p = GreyPixel(c.from, c.in, c.in);
    p.Rescale(c.to);
    EXPECT_EQ(p.grey, c.out);
    EXPECT_EQ(p.alpha, c.out);  // alpha follows the same rule
    EXPECT_EQ(p.max, c.to);
  }
}

TEST(PixelRescale, TouchesOnlyTheModelsFamily) {
  Pixel p;
  p.max = 1023;
  p.model = ColorModel::YCbCr709;
  p.y = 876, p.cb = 448, p.cr = 448;
  p.r = 1000, p.grey = 1000;  // not of the family: left alone
  // Alpha belongs to no family and is rescaled with any of them.
  p.alpha = 876;
  p.Rescale(255);
  EXPECT_EQ(p.y, 219);
  EXPECT_EQ(p.cb, 112);
  EXPECT_EQ(p.cr, 112);
  EXPECT_EQ(p.alpha, 219);
  EXPECT_EQ(p.r, 1000);
  EXPECT_EQ(p.grey, 1000);

  // The maximum is not set here; the results follow from a default of 255: 128 * 1023 / 255 =
  // 513.5, cut to 513.
  Pixel q;
  q.model = ColorModel::RGB;
  q.r = 255, q.g = 128, q.b = 1, q.grey = 7;
  q.Rescale(1023);
  EXPECT_EQ(q.r, 1023);
  EXPECT_EQ(q.g, 513);
  EXPECT_EQ(q.b, 4);
  EXPECT_EQ(q.grey, 7);
}

TEST(PixelRescale, OwnMaximumChangesNothingEvenOutOfRange) {
  Pixel p = GreyPixel(255, 999, -3);
  // An equal maximum must skip the clamp too, or 999 would become 255 and -3 would become 0.
  p.Rescale(255);
  EXPECT_EQ(p.grey, 999);
  EXPECT_EQ(p.alpha, -3);
}

TEST(PixelToGrey, ReducesEachModel) {
  Pixel red;
  red.model = ColorModel::RGB;
  red.r = 255;
  // The span is for Y'CbCr only: RGB gives right results with 219 here and with 0 below.
  EXPECT_EQ(red.ToGrey(219).grey, 76);
  red.g = red.b = 255;
  const Pixel white = red.ToGrey(0);
  EXPECT_EQ(white.grey, 255);
  EXPECT_EQ(white.model, ColorModel::Grey);
  EXPECT_EQ(white.r, 0);

  // Luma is stretched from the span to the full range: 100 * 255 / 219 = 116.4, cut to 116.
  // Results are clamped, so 300 gives 255 and -3 gives 0. A span of 0 yields 0 instead of a
  // division by zero.
  struct Case {
    int32_t y;
    uint32_t span;
    int32_t grey;
  } cases[] = {{219, 219, 255}, {-3, 219, 0}, {219, 0, 0}, {300, 219, 255}, {100, 219, 116}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.y);
    Pixel p;
    p.model = ColorModel::YCbCr709;
    p.y = c.y, p.cb = 50, p.cr = 60, p.alpha = 200;
    const Pixel g = p.ToGrey(c.span);
    EXPECT_EQ(g.grey, c.grey);
    EXPECT_EQ(g.model, ColorModel::Grey);
    EXPECT_EQ(g.alpha, 200);
    EXPECT_EQ(g.y, 0);
    EXPECT_EQ(g.cb, 0);
    EXPECT_EQ(g.cr, 0);
  }
}

TEST(PixelToGrey, LeavesNoneUnchanged) {
  Pixel p;
  p.grey = 17, p.y = 5, p.alpha = 3;
  // Without a model there is nothing to reduce from, so even y stays instead of being cleared.
  const Pixel g = p.ToGrey(219);
  EXPECT_EQ(g.model, ColorModel::None);
  EXPECT_EQ(g.grey, 17);
  EXPECT_EQ(g.y, 5);
  EXPECT_EQ(g.alpha, 3);
}

}  // namespace
}  // namespace mh
