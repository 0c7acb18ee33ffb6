/*
 * Pins down how single pixels are read from and written to an image's storage, in both forms:
 * decoded, with the range offset removed, and raw, with the stored codes. Most tests build a small
 * image, place known bytes in its first row, then compare what the getters return or what the
 * setters leave behind. Exact bytes are compared because several pixels can share one storage
 * unit, so a wrong write shows up in a neighbour. The last two tests walk the table of pixel
 * types, so a type added there is exercised without further work here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "image/Image.h"

namespace mh {
namespace {

// Stores the word lowest byte first whatever the host's byte order, so expected words can be
// written as plain shifts.
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// The top byte is widened before its shift; as an int, a value of 128 or more would land in the
// sign bit.
uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

// The coordinates lie one step past each edge of a 4 by 2 image, then at the integer extremes.
// Both getters must answer alike: Cb is 112, the neutral 128 less its offset of 16, even from the
// raw getter.
TEST(ImageAccess, OutsideReadsBackgroundWithZeroAlpha) {
  Image im;
  ASSERT_TRUE(im.Resize(4, 2, CbYCrY8));
  for (auto [x, y] : {std::pair{-1, 0}, {4, 0}, {0, -1}, {0, 2}, {INT32_MIN, INT32_MAX}}) {
    SCOPED_TRACE(testing::Message() << x << "," << y);
    for (const Pixel& p : {im.GetPixel(x, y), im.GetRawPixel(x, y)}) {
      EXPECT_EQ(p.max, 255u);
      EXPECT_EQ(p.model, ColorModel::YCbCr709);
      EXPECT_EQ(p.cb, 112);
      EXPECT_EQ(p.cr, 112);
      EXPECT_EQ(p.alpha, 0);
    }
  }
}

// The type is overwritten directly, which keeps the storage but leaves no layout to read it by.
// Reads then give opaque black without a colour model, unlike the transparent background of an
// outside read.
TEST(ImageAccess, UnlistedTypeReadsDefaultAndWritesNothing) {
  Image im;
  ASSERT_TRUE(im.Resize(2, 2, Grey8));
  // Rows are two bytes wide and adjacent, so four bytes cover the whole image.
  std::memset(im.rows[0], 7, 4);
  im.type = static_cast<PixelType>(105);
  const Pixel p = im.GetPixel(0, 0);
  EXPECT_EQ(p.max, 255u);
  EXPECT_EQ(p.model, ColorModel::None);
  EXPECT_EQ(p.grey, 0);
  EXPECT_EQ(p.alpha, 255);
  Pixel w;
  w.grey = 1;
  im.SetPixel(0, 0, w);
  im.SetRawPixel(1, 1, w);
  im.type = Grey8;
  im.SetPixel(2, 0, w);   // outside
  im.SetPixel(0, -1, w);  // outside
  for (int i = 0; i < 4; ++i) EXPECT_EQ(im.rows[0][i], 7);
}

// One unit holds Cb, Y0, Cr, Y1. Decoding takes 16 off each code, so luma 235 becomes 219, and the
// alpha reported for this layout is 219 decoded and 235 raw.
TEST(ImageAccess, CbYCrY8PairReadsAndWrites) {
  Image im;
  ASSERT_TRUE(im.Resize(2, 1, CbYCrY8));
  const uint8_t bytes[] = {128, 16, 128, 235};
  std::memcpy(im.rows[0], bytes, 4);
  Pixel p0 = im.GetPixel(0, 0), p1 = im.GetPixel(1, 0);
  EXPECT_EQ(p0.y, 0);
  EXPECT_EQ(p0.cb, 112);
  EXPECT_EQ(p0.cr, 112);
  EXPECT_EQ(p0.alpha, 219);
  EXPECT_EQ(p1.y, 219);
  Pixel r0 = im.GetRawPixel(0, 0), r1 = im.GetRawPixel(1, 0);
  EXPECT_EQ(r0.y, 16);
  EXPECT_EQ(r1.y, 235);
  EXPECT_EQ(r0.cb, 128);
  EXPECT_EQ(r0.alpha, 235);

  // Writing the second pixel adds the offsets back: 219 becomes 235 in byte 3, chroma 0 and 224
  // become 16 and 240. Byte 1, the first pixel's luma, must stay 16.
  Pixel w;
  w.y = 219, w.cb = 0, w.cr = 224;
  im.SetPixel(1, 0, w);
  const uint8_t want[] = {16, 16, 240, 235};
  EXPECT_EQ(0, std::memcmp(im.rows[0], want, 4));
}

TEST(ImageAccess, PackedTenBitGroupMembers) {
  Image im;
  ASSERT_TRUE(im.Resize(6, 1, CbYCrY10Packed));
  // Distinct codes per field: word i field j holds 100 * i + j + 1.
  for (int i = 0; i < 4; ++i) {
    // The two top bits, which no field uses, are set so that later checks can tell whether a write
    // keeps or clears them.
    Put32(im.rows[0] + 4 * i, (100u * i + 1) | (100u * i + 2) << 10 | (100u * i + 3) << 20 | 3u << 30);
  }
  // member -> (luma, Cb, Cr) fields as codes
  const uint32_t expected[6][3] = {{2, 1, 3}, {101, 1, 3}, {103, 102, 201},
                                   {202, 102, 201}, {301, 203, 302}, {303, 203, 302}};
  // Six pixels share four words, and each chroma pair serves two of them. Member 3, for example,
  // takes luma 202 from word 2 field 1, Cb 102 from word 1 field 1 and Cr 201 from word 2 field 0.
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    const Pixel raw = im.GetRawPixel(k, 0);
    EXPECT_EQ(raw.y, static_cast<int32_t>(expected[k][0]));
    EXPECT_EQ(raw.cb, static_cast<int32_t>(expected[k][1]));
    EXPECT_EQ(raw.cr, static_cast<int32_t>(expected[k][2]));
    // Decoded luma is not clamped at zero: member 0 holds code 2 and must read as -62.
    EXPECT_EQ(im.GetPixel(k, 0).y, static_cast<int32_t>(expected[k][0]) - 64);
  }
  // Writing member 3 changes only Cb2 (w1 bits 10-19), Y3 and Cr2 (w2 bits 10-19, 0-9).
  std::vector<uint32_t> before(4);
  for (int i = 0; i < 4; ++i) before[i] = Get32(im.rows[0] + 4 * i);
  Pixel w;
  w.y = 500, w.cb = 600, w.cr = 700;
  im.SetRawPixel(3, 0, w);
  EXPECT_EQ(Get32(im.rows[0]), before[0]);
  EXPECT_EQ(Get32(im.rows[0] + 4), (before[1] & ~(0x3FFu << 10)) | 600u << 10);
  // The mask clears the low 20 bits only, so the Cb of the next pair (203) and the two top bits
  // survive.
  EXPECT_EQ(Get32(im.rows[0] + 8), (before[2] & ~0xFFFFFu) | 500u << 10 | 700u);
  EXPECT_EQ(Get32(im.rows[0] + 12), before[3]);
  // Member 0 owns all of w0, unused top bits included.
  im.SetRawPixel(0, 0, w);
  EXPECT_EQ(Get32(im.rows[0]), 600u | 500u << 10 | 700u << 20);
}

TEST(ImageAccess, PackedWordLayouts) {
  Image v410;
  ASSERT_TRUE(v410.Resize(1, 1, CbYCr10Packed));
  // Cr starts at bit 22, Y at bit 12 and Cb at bit 2. With 64 as the offset, 512 decodes to 448
  // and luma 64 to 0.
  Put32(v410.rows[0], 512u << 22 | 64u << 12 | 512u << 2);
  const Pixel p = v410.GetPixel(0, 0);
  EXPECT_EQ(p.y, 0);
  EXPECT_EQ(p.cb, 448);
  EXPECT_EQ(p.cr, 448);
  EXPECT_EQ(p.max, 1023u);
  v410.SetPixel(0, 0, p);
  EXPECT_EQ(Get32(v410.rows[0]), 512u << 22 | 64u << 12 | 512u << 2);

  Image rgb10;
  ASSERT_TRUE(rgb10.Resize(1, 1, RGB10Packed));
  // The top two bits are zero here, yet alpha must read as fully opaque: they are not taken as
  // alpha.
  Put32(rgb10.rows[0], 0x3FF);
  const Pixel q = rgb10.GetPixel(0, 0);
  EXPECT_EQ(q.r, 1023);
  EXPECT_EQ(q.g, 0);
  EXPECT_EQ(q.alpha, 1023);
  EXPECT_EQ(q.max, 1023u);
  // Starting from all ones shows that a write replaces the entire word, top bits included.
  Put32(rgb10.rows[0], 0xFFFFFFFF);
  Pixel blue;
  blue.b = 1023;
  rgb10.SetPixel(0, 0, blue);
  EXPECT_EQ(Get32(rgb10.rows[0]), 0x3FFu << 20);

  Image g10;
  ASSERT_TRUE(g10.Resize(1, 1, Grey10));
  // The bytes form 0xFC01, of which only the low ten bits count, so the grey is 1. Writing it back
  // clears the upper six bits.
  g10.rows[0][0] = 0x01, g10.rows[0][1] = 0xFC;
  EXPECT_EQ(g10.GetPixel(0, 0).grey, 1);
  Pixel one;
  one.grey = 1;
  g10.SetPixel(0, 0, one);
  EXPECT_EQ(g10.rows[0][0], 1);
  EXPECT_EQ(g10.rows[0][1], 0);
}

TEST(ImageAccess, ByteOrderOfEightBitRgb) {
  struct Case {
    PixelType type;
    int32_t r, g, b, a;
  } cases[] = {{BGRA8, 30, 20, 10, 40}, {ARGB8, 20, 30, 40, 10}, {RGBA8, 10, 20, 30, 40},
               {BGR8, 30, 20, 10, 255}, {RGB8, 10, 20, 30, 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Image im;
    ASSERT_TRUE(im.Resize(1, 1, c.type));
    // Byte i holds 10 * (i + 1), so each expected channel value names the byte it came from.
    // Three-byte layouts take only the first three and report alpha 255.
    const uint8_t bytes[] = {10, 20, 30, 40};
    std::memcpy(im.rows[0], bytes, im.bytesPerPixel);
    const Pixel p = im.GetPixel(0, 0);
    EXPECT_EQ(p.r, c.r);
    EXPECT_EQ(p.g, c.g);
    EXPECT_EQ(p.b, c.b);
    EXPECT_EQ(p.alpha, c.a);
    EXPECT_EQ(p.model, ColorModel::RGB);
  }
}

TEST(ImageAccess, Grey16RawWriteTouchesOnlyItsWord) {
  Image im;
  ASSERT_TRUE(im.Resize(3, 1, Grey16));
  std::memset(im.rows[0], 0xEE, 6);
  Pixel p;
  // Wider than 16 bits on purpose: only 0x2345 may be stored, low byte first, between untouched
  // neighbours.
  p.grey = 0x12345;
  im.SetRawPixel(1, 0, p);
  const uint8_t want[] = {0xEE, 0xEE, 0x45, 0x23, 0xEE, 0xEE};
  EXPECT_EQ(0, std::memcmp(im.rows[0], want, 6));
}

// A value out of its field's range keeps its low bits in its own field.
TEST(ImageAccess, OutOfRangeValuesStayInTheirField) {
  Image im;
  ASSERT_TRUE(im.Resize(2, 1, CbYCr10Packed));
  Pixel p;
  // Unmasked, the -1 in Cb would set every bit above it and Cr would read 0x3FF instead of 5.
  p.y = 0x7FF, p.cb = -1, p.cr = 5;
  im.SetRawPixel(0, 0, p);
  const Pixel back = im.GetRawPixel(0, 0);
  EXPECT_EQ(back.y, 0x3FF);
  EXPECT_EQ(back.cb, 0x3FF);
  EXPECT_EQ(back.cr, 5);
  EXPECT_EQ(Get32(im.rows[0]) & 3u, 0u);

  Image pair;
  ASSERT_TRUE(pair.Resize(2, 1, CbYCrY8));
  std::memset(pair.rows[0], 0, 4);
  Pixel q;
  // Luma keeps 0xFF in byte 3, while Cb 0x100 becomes 0 and must not carry into the other pixel's
  // luma beside it.
  q.y = 0x1FF, q.cb = 0x100, q.cr = 0;
  pair.SetRawPixel(1, 0, q);
  EXPECT_EQ(Get32(pair.rows[0]), 0xFF000000u);
}

// Every layout: a decoded and a raw round trip store the same codes and leave
// every other byte (neighbours sharing the unit included) as it was.
TEST(ImageAccess, RoundTripEveryLayout) {
  std::mt19937 rng(7);
  for (const PixelTypeInfo& info : kPixelTypes) {
    if (info.type == Undefined) continue;
    SCOPED_TRACE(info.name);
    Image im;
    // A width of 13 is a multiple of neither 2 nor 6, so pairs and six-pixel groups both end
    // partly filled.
    ASSERT_TRUE(im.Resize(13, 3, info.type));
    uint8_t* block = im.rows[0];
    for (int64_t i = 0; i < im.BlockSize(); ++i) block[i] = static_cast<uint8_t>(rng());
    // One raw pass first settles the unused bits the writers clear.
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 13; ++x) im.SetRawPixel(x, y, im.GetRawPixel(x, y));
    const std::vector<uint8_t> settled(block, block + im.BlockSize());
    for (int32_t y = 0; y < 3; ++y) {
      for (int32_t x = 0; x < 13; ++x) {
        // The bytes are random, so many codes lie outside the nominal range. They survive only if
        // neither decoding nor encoding clamps them.
        im.SetPixel(x, y, im.GetPixel(x, y));
        im.SetRawPixel(x, y, im.GetRawPixel(x, y));
      }
    }
    EXPECT_EQ(std::vector<uint8_t>(block, block + im.BlockSize()), settled);
  }
}

// No coordinate and no hand-set short stride reaches outside the block.
TEST(ImageAccess, NeverLeavesTheBlock) {
  std::mt19937 rng(11);
  for (const PixelTypeInfo& info : kPixelTypes) {
    SCOPED_TRACE(info.name);
    Image im;
    im.SetType(info.type);
    if (info.type == Undefined) continue;
    ASSERT_TRUE(im.Allocate(7, 3, 5));  // stride shorter than 7 pixels need
    Pixel p;
    // Large values in every channel make a write that misses its field or its pixel as disruptive
    // as possible.
    p.y = p.cb = p.cr = p.r = p.g = p.b = p.grey = p.alpha = 0x7FFFFFFF;
    for (int i = 0; i < 2000; ++i) {
      // The cast comes before the subtraction so the result can go negative: x runs from -6 to 13
      // and y from -3 to 4, around a 7 by 3 image. The loop asserts nothing, so a stray access
      // shows only as a crash or through a memory checker.
      const int32_t x = static_cast<int32_t>(rng() % 20) - 6;
      const int32_t y = static_cast<int32_t>(rng() % 8) - 3;
      im.SetPixel(x, y, p);
      im.SetRawPixel(x, y, p);
      (void)im.GetPixel(x, y);
      (void)im.GetRawPixel(x, y);
    }
  }
}

}  // namespace
}  // namespace mh
