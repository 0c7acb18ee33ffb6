// Row sizes the look-up demands per format, and which formats publishing swaps.

#include "platform/surface/SurfaceFormat.h"

#include <gtest/gtest.h>

#include <vector>

namespace mh {
namespace {

// Pure value checks that need no surface or shared memory: a table of RowCase entries pins exact
// minimum row sizes, and the other tests pin which formats are swapped and how the swap treats its
// bytes.
struct RowCase {
  uint32_t format;
  uint32_t width;
  uint64_t minBytes;
};

TEST(SurfaceFormat, MinimumBytesPerRow) {
  // Packed formats round the width up to whole groups: v210 stores 6 pixels in 16 bytes, so 7
  // pixels need 32 and 1920 need 320 * 16 = 5120. 2vuy stores pairs in 4 bytes, so 3 pixels count
  // as 4 and need 8.
  const RowCase cases[] = {
      {PixelFormatCode("v210"), 1, 16},     {PixelFormatCode("v210"), 6, 16},
      {PixelFormatCode("v210"), 7, 32},     {PixelFormatCode("v210"), 1920, 5120},
      {PixelFormatCode("2vuy"), 3, 8},      {PixelFormatCode("v216"), 3, 16},
      {PixelFormatCode("v308"), 5, 15},     {PixelFormatCode("v410"), 5, 20},
      {24, 5, 15},                          {32, 5, 20},
      {PixelFormatCode("b48r"), 5, 30},     {PixelFormatCode("b64a"), 5, 40},
      {PixelFormatCode("b16g"), 5, 10},     {PixelFormatCode("b32a"), 5, 20},
      {PixelFormatCode("zzzz"), 5, 5},      // unknown: a byte per pixel
      {PixelFormatCode("b64a"), 0xFFFFFFFFu, uint64_t{0xFFFFFFFFu} * 8},  // no 32-bit overflow
  };
  for (const auto& c : cases)
    EXPECT_EQ(MinBytesPerRow(c.format, c.width), c.minBytes) << c.format << " width " << c.width;
}

TEST(SurfaceFormat, OnlyTheDeepRgbAndGreyAlphaFormatsSwapOnPublish) {
  for (uint32_t f : {PixelFormatCode("b32a"), PixelFormatCode("b48r"), PixelFormatCode("b64a")})
    EXPECT_TRUE(SwapsWordsOnPublish(f)) << f;
  // Sample depth alone does not decide: b16g and v216 also hold 16-bit samples, yet must stay
  // unswapped.
  for (uint32_t f : {PixelFormatCode("b16g"), PixelFormatCode("v216"), PixelFormatCode("2vuy"),
                     PixelFormatCode("BGRA"), uint32_t{32}, uint32_t{24}})
    EXPECT_FALSE(SwapsWordsOnPublish(f)) << f;
}

TEST(SurfaceFormat, SwapBytePairsSwapsEveryWordAndLeavesAnOddTail) {
  std::vector<uint8_t> b = {0x34, 0x12, 0x78, 0x56, 0x9A};
  // The length counts bytes, not words: five make two pairs, and 0x9A, without a partner, keeps
  // its place.
  SwapBytePairs(b.data(), b.size());
  EXPECT_EQ(b, (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78, 0x9A}));
}

}  // namespace
}  // namespace mh
