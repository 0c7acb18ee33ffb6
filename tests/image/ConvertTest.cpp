/*
 * Converts small images between RGB, grey and YCbCr layouts and compares the results with fixed
 * numbers. Each test sizes a source and a destination, fills the source through the pixel setters
 * or its rows, calls ConvertTo on the source, then reads the destination back. The destination's
 * type, matrix and sample range select the conversion, so they must be set before the call. Many
 * expected values depend on whether a path rounds or truncates, so a change of arithmetic that
 * looks harmless can fail here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "image/Image.h"

namespace mh {
namespace {

struct Codes {
  int32_t y, cb, cr;
};
struct Rgb {
  int32_t r, g, b;
};

// Alpha defaults to full 8-bit scale, which is opaque.
Pixel RgbPixel(Rgb c, int32_t alpha = 255) {
  Pixel p;
  p.model = ColorModel::RGB;
  p.r = c.r, p.g = c.g, p.b = c.b, p.alpha = alpha;
  return p;
}
// Takes stored codes with their offsets still in, so it belongs with SetRawPixel. The default
// alpha of 235 is the opaque code of the 8-bit video range.
Pixel RawYcc(Codes c, int32_t alpha = 235) {
  Pixel p;
  p.y = c.y, p.cb = c.cb, p.cr = c.cr, p.alpha = alpha;
  return p;
}
// Compares luma and chroma only; tests that care about alpha check it themselves.
void ExpectCodes(const Pixel& p, Codes c) {
  EXPECT_EQ(p.y, c.y);
  EXPECT_EQ(p.cb, c.cb);
  EXPECT_EQ(p.cr, c.cr);
}

// The order matters: the code tables below are indexed by position here.
const Rgb kColours[] = {{255, 255, 255}, {0, 0, 0}, {128, 128, 128},
                        {255, 0, 0},     {0, 255, 0}, {0, 0, 255}};

// The greys come out the same under each matrix, since they carry no colour; only the last three
// columns tell the matrices apart. Results are rounded: red under BT.709 has luma 16 + 219 *
// 0.2126 = 62.56, stored as 63.
TEST(ConvertRgbToYCbCr, CodesForEachMatrix) {
  struct Case {
    YCbCrMatrix matrix;
    Codes codes[6];
  } cases[] = {
      {Matrix709, {{235, 128, 128}, {16, 128, 128}, {126, 128, 128}, {63, 102, 240}, {173, 42, 26}, {32, 240, 118}}},
      {MatrixNone, {{235, 128, 128}, {16, 128, 128}, {126, 128, 128}, {63, 102, 240}, {173, 42, 26}, {32, 240, 118}}},
      {Matrix601, {{235, 128, 128}, {16, 128, 128}, {126, 128, 128}, {81, 90, 240}, {145, 54, 34}, {41, 240, 110}}},
      {Matrix240M, {{235, 128, 128}, {16, 128, 128}, {126, 128, 128}, {62, 102, 240}, {170, 42, 28}, {35, 240, 116}}},
  };
  Image src;
  ASSERT_TRUE(src.Resize(12, 1, RGB8));
  for (int i = 0; i < 6; ++i) {
    src.SetPixel(2 * i, 0, RgbPixel(kColours[i]));
    src.SetPixel(2 * i + 1, 0, RgbPixel(kColours[i]));  // pairs of one colour: no averaging
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.matrix);
    Image dst;
    ASSERT_TRUE(dst.Resize(12, 1, CbYCrY8));
    dst.SetMatrix(c.matrix);
    src.ConvertTo(dst);
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      ExpectCodes(dst.GetRawPixel(2 * i, 0), c.codes[i]);
      ExpectCodes(dst.GetRawPixel(2 * i + 1, 0), c.codes[i]);
    }
    // An unset matrix is treated as BT.709, and the destination must record the one actually used.
    // The colour model has to follow, which the next check does by comparing the two enums as
    // numbers.
    const YCbCrMatrix leaves = c.matrix == MatrixNone ? Matrix709 : c.matrix;
    EXPECT_EQ(dst.matrix, leaves);
    EXPECT_EQ(static_cast<int32_t>(dst.colorModel), static_cast<int32_t>(leaves));
  }
}

// Two neighbouring pixels share one chroma sample, so an average ending in .5 has to go one way.
// It goes toward the neutral 112: 60 and 61 give 61, while 140 and 141 give 140.
TEST(ConvertRgbToYCbCr, PairChromaRoundsTowardNeutral) {
  // Colours whose 4:4:4 chroma is known, paired so the averages end in .5.
  Image probe;
  // This layout keeps chroma for each pixel, so a colour's own value can be read without
  // averaging.
  ASSERT_TRUE(probe.Resize(1, 1, CbYCrA8));
  auto chromaOf = [&](Rgb c) {
    Image one;
    EXPECT_TRUE(one.Resize(1, 1, RGB8));
    one.SetPixel(0, 0, RgbPixel(c));
    one.ConvertTo(probe);
    return probe.GetPixel(0, 0);
  };
  // Search two greys-with-tint whose offset-removed Cb differ by one below 112
  // and above 112, so the average rounds up and down respectively.
  std::vector<std::pair<Rgb, int32_t>> found;
  // Raising blue by one moves Cb by only about 0.44, so neighbouring entries often have the same
  // value. That is why the loop below searches for a step of exactly one instead of using fixed
  // colours.
  for (int b = 0; b < 256; ++b) found.push_back({Rgb{128, 128, b}, chromaOf({128, 128, b}).cb});
  // These point into the vector, which must not grow from here on.
  const Rgb* lowA = nullptr, *lowB = nullptr, *highA = nullptr, *highB = nullptr;
  for (size_t i = 0; i + 1 < found.size(); ++i) {
    // The limits of 100 and 130 keep both pairs well away from neutral, so each average lies
    // clearly on one side of it.
    if (found[i + 1].second == found[i].second + 1) {
      if (found[i].second < 100 && !lowA) lowA = &found[i].first, lowB = &found[i + 1].first;
      if (found[i].second > 130 && !highA) highA = &found[i].first, highB = &found[i + 1].first;
    }
  }
  // Each second pointer is set together with its first, so checking the first of each pair covers
  // the dereferences below.
  ASSERT_TRUE(lowA && highA);
  Image src;
  ASSERT_TRUE(src.Resize(5, 1, RGB8));
  src.SetPixel(0, 0, RgbPixel(*lowA));
  src.SetPixel(1, 0, RgbPixel(*lowB));
  src.SetPixel(2, 0, RgbPixel(*highA));
  src.SetPixel(3, 0, RgbPixel(*highB));
  src.SetPixel(4, 0, RgbPixel(*lowA));
  Image dst;
  ASSERT_TRUE(dst.Resize(5, 1, CbYCrY8));
  src.ConvertTo(dst);
  EXPECT_EQ(dst.GetPixel(0, 0).cb, chromaOf(*lowB).cb);   // below neutral: up
  EXPECT_EQ(dst.GetPixel(2, 0).cb, chromaOf(*highA).cb);  // above neutral: down
  EXPECT_EQ(dst.GetPixel(4, 0).cb, chromaOf(*lowA).cb);   // odd width: own chroma
}

// The last case returns red 254, not 255: encoding had already rounded luma 81.48 down to 81, and
// decoding gives 75.7 + 178.8 = 254.4.
TEST(ConvertYCbCrToRgb, DecodesCbYCrY8) {
  struct Case {
    YCbCrMatrix matrix;
    Codes codes;
    Rgb rgb;
  } cases[] = {{Matrix709, {235, 128, 128}, {255, 255, 255}},
               {Matrix709, {16, 128, 128}, {0, 0, 0}},
               {Matrix709, {63, 102, 240}, {255, 0, 0}},
               {Matrix601, {81, 90, 240}, {254, 0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.codes.y << " m" << c.matrix);
    Image src;
    ASSERT_TRUE(src.Resize(2, 1, CbYCrY8));
    src.SetMatrix(c.matrix);
    src.SetRawPixel(0, 0, RawYcc(c.codes));
    src.SetRawPixel(1, 0, RawYcc(c.codes));
    Image dst;
    ASSERT_TRUE(dst.Resize(2, 1, BGRA8));
    src.ConvertTo(dst);
    // The destination stores blue first, so red is byte 2 and alpha byte 3.
    const uint8_t* px = dst.rows[0];
    EXPECT_EQ(px[2], c.rgb.r);
    EXPECT_EQ(px[1], c.rgb.g);
    EXPECT_EQ(px[0], c.rgb.b);
    EXPECT_EQ(px[3], 254);  // 219 * (255/219 in single precision) truncates below 255
  }
  Image src;
  ASSERT_TRUE(src.Resize(2, 1, CbYCrY8));
  src.SetRawPixel(0, 0, RawYcc({235, 128, 128}));
  // The same opaque alpha must reach full scale at 16 bits, although it ends at 254 in the 8-bit
  // case above.
  Image deep;
  ASSERT_TRUE(deep.Resize(2, 1, RGBA16));
  src.ConvertTo(deep);
  EXPECT_EQ(deep.GetPixel(0, 0).alpha, 65535);
  EXPECT_EQ(deep.GetPixel(0, 0).r, 65535);
}

TEST(ConvertRgb, CopiesSwapsAndPads) {
  Image bgr;
  ASSERT_TRUE(bgr.Resize(2, 2, BGR8));
  // Byte i holds 10 * i and a row takes six bytes, so the second row begins with 60, 70, 80.
  // Swapping the channel order turns that into 80, 70, 60.
  for (int i = 0; i < 12; ++i) bgr.rows[0][i] = static_cast<uint8_t>(10 * i);
  Image rgb;
  ASSERT_TRUE(rgb.Resize(1, 1, RGB8));  // geometry is taken from the source
  bgr.ConvertTo(rgb);
  EXPECT_EQ(rgb.type, RGB8);
  EXPECT_EQ(rgb.width, 2);
  EXPECT_EQ(rgb.rows[1][0], 80);
  EXPECT_EQ(rgb.rows[1][2], 60);
  EXPECT_EQ(rgb.GetPixel(1, 1).r, bgr.GetPixel(1, 1).r);

  // A larger destination keeps its own size here, and the column the source does not cover is
  // filled with background. The source has no alpha, so copied pixels become opaque while the
  // padding stays at alpha 0.
  Image wide;
  ASSERT_TRUE(wide.Resize(3, 2, BGRA8));
  rgb.ConvertTo(wide);
  EXPECT_EQ(wide.rows[0][0], rgb.rows[0][2]);
  EXPECT_EQ(wide.rows[0][3], 255);
  const uint8_t pad[] = {0, 0, 0, 0};  // background black, alpha 0
  EXPECT_EQ(0, std::memcmp(wide.rows[1] + 8, pad, 4));

  Image same;
  ASSERT_TRUE(same.Resize(1, 1, BGR8));
  bgr.ConvertTo(same);  // exact copy takes the geometry
  EXPECT_EQ(same.width, 2);
  EXPECT_EQ(same.stride, 6);
  EXPECT_EQ(0, std::memcmp(same.rows[0], bgr.rows[0], 12));

  Image deep;
  ASSERT_TRUE(deep.Resize(2, 2, RGB16));
  bgr.ConvertTo(deep);
  EXPECT_EQ(deep.GetPixel(0, 0).r, 20 * 257);  // 20 widened to 16 bits
}

TEST(ConvertGrey, ToAndFromYCbCr) {
  Image grey;
  ASSERT_TRUE(grey.Resize(5, 1, Grey8));
  const int32_t greys[] = {0, 64, 128, 200, 255};
  // This path truncates where the RGB one rounds: grey 128 gives 16 + 109.9 = 125.9, stored as
  // 125, while the same grey as RGB encodes to 126.
  const int32_t lumas[] = {16, 70, 125, 187, 235};
  for (int i = 0; i < 5; ++i) {
    Pixel p;
    p.grey = greys[i];
    grey.SetPixel(i, 0, p);
  }
  Image ycc;
  ASSERT_TRUE(ycc.Resize(5, 1, CbYCrY8));
  grey.ConvertTo(ycc);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ycc.GetRawPixel(i, 0).y, lumas[i]);
    EXPECT_EQ(ycc.GetRawPixel(i, 0).cb, 128);
    EXPECT_EQ(ycc.GetRawPixel(i, 0).cr, 128);
  }

  // The way back stretches luma to full range and truncates: 100 gives 84 * 255 / 219 = 97.8, so
  // 97. Codes outside the range are clamped, 1 to 0 and 255 to 255. Ten-bit white gives 1022, one
  // short of full scale.
  struct Case {
    PixelType from, to;
    int32_t in, out;
  } cases[] = {{CbYCrY8, Grey8, 16, 0},           {CbYCrY8, Grey8, 100, 97},
               {CbYCrY8, Grey8, 200, 214},        {CbYCrY8, Grey8, 235, 255},
               {CbYCrY10Packed, Grey10, 64, 0},   {CbYCrY10Packed, Grey10, 502, 511},
               {CbYCrY10Packed, Grey10, 940, 1022}, {CbYCrY8, Grey8, 255, 255},
               {CbYCrY8, Grey8, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " y " << c.in);
    Image src;
    ASSERT_TRUE(src.Resize(1, 1, c.from));
    // Chroma is set away from neutral on purpose, to show that grey depends on luma alone.
    src.SetRawPixel(0, 0, RawYcc({c.in, static_cast<int32_t>(src.cbLow) + 100, static_cast<int32_t>(src.crLow) + 100}));
    Image dst;
    ASSERT_TRUE(dst.Resize(1, 1, c.to));
    src.ConvertTo(dst);
    EXPECT_EQ(dst.GetPixel(0, 0).grey, c.out);
  }
}

TEST(ConvertGrey, ToRgbWalksTheSourceOnly) {
  Image grey;
  ASSERT_TRUE(grey.Resize(1, 1, GreyAlpha8));
  grey.rows[0][0] = 77, grey.rows[0][1] = 99;
  Image dst;
  ASSERT_TRUE(dst.Resize(2, 1, RGBA8));
  // The marker bytes show which pixels get written. A grey source leaves the uncovered second
  // pixel alone, unlike the padded RGB conversion above.
  std::memset(dst.rows[0], 0xAB, 8);
  grey.ConvertTo(dst);
  const uint8_t want[] = {77, 77, 77, 99, 0xAB, 0xAB, 0xAB, 0xAB};
  EXPECT_EQ(0, std::memcmp(dst.rows[0], want, 8));

  Image deep;
  ASSERT_TRUE(deep.Resize(1, 1, RGB16));
  grey.ConvertTo(deep);
  EXPECT_EQ(deep.GetPixel(0, 0).g, 77 * 257);

  Image rgb;
  ASSERT_TRUE(rgb.Resize(1, 1, RGB8));
  rgb.SetPixel(0, 0, RgbPixel({255, 0, 0}));
  Image g16;
  ASSERT_TRUE(g16.Resize(1, 1, Grey16));
  rgb.ConvertTo(g16);
  // Red is weighted at 8 bits first, 0.299 * 255 = 76.2, cut to 76, and only then widened.
  // Weighting at 16 bits would give about 19595 instead of 19532.
  EXPECT_EQ(g16.GetPixel(0, 0).grey, 76 * 257);
}

TEST(ConvertUndefined, SourceGivesOpaqueBlack) {
  Image undefined;  // no type, no storage
  Image grey;
  ASSERT_TRUE(grey.Resize(1, 1, Grey16));
  undefined.ConvertTo(grey);
  EXPECT_EQ(grey.GetPixel(0, 0).grey, 0);
  Image rgb;
  ASSERT_TRUE(rgb.Resize(1, 1, BGRA8));
  // Non-zero bytes beforehand prove that black and its opaque alpha are really written.
  std::memset(rgb.rows[0], 9, 4);
  undefined.ConvertTo(rgb);
  const uint8_t black[] = {0, 0, 0, 255};
  EXPECT_EQ(0, std::memcmp(rgb.rows[0], black, 4));
  Image ycc;
  ASSERT_TRUE(ycc.Resize(2, 1, CbYCrY8));
  undefined.ConvertTo(ycc);
  // Black means luma 16 with neutral chroma here, not zero bytes. The second pixel is checked so
  // that filling only the first would fail.
  ExpectCodes(ycc.GetRawPixel(1, 0), {16, 128, 128});
}

TEST(ConvertYCbCrToYCbCr, RangesAndStructures) {
  // 4:2:2 8-bit to packed 10-bit 4:2:2: ranges remapped.
  Image src;
  ASSERT_TRUE(src.Resize(6, 1, CbYCrY8));
  const int32_t ys[] = {16, 100, 235, 16, 100, 235};
  for (int x = 0; x < 6; ++x) src.SetRawPixel(x, 0, RawYcc({ys[x], 128, 128}));
  Image v210;
  ASSERT_TRUE(v210.Resize(6, 1, CbYCrY10Packed));
  src.ConvertTo(v210);
  // The 10-bit span is four times the 8-bit one, so the mapping is exact: 100 becomes (100 - 16) *
  // 4 + 64 = 400, and neutral 128 becomes 512.
  const int32_t want10[] = {64, 400, 940, 64, 400, 940};
  for (int x = 0; x < 6; ++x) ExpectCodes(v210.GetRawPixel(x, 0), {want10[x], 512, 512});

  // Upsampled through an intermediate, then remapped.
  Image yuv10;
  ASSERT_TRUE(yuv10.Resize(6, 1, YCbCr10));
  src.ConvertTo(yuv10);
  for (int x = 0; x < 6; ++x) ExpectCodes(yuv10.GetRawPixel(x, 0), {want10[x], 512, 512});
  // The destination must keep its own 10-bit range and not take over the source's 8-bit limits.
  EXPECT_EQ(yuv10.yLow, 64u);
  EXPECT_EQ(yuv10.matrix, Matrix709);

  // Packed 10-bit 4:2:2 straight to 4:4:4 10-bit and to RGB16.
  Image v210to444;
  ASSERT_TRUE(v210to444.Resize(6, 1, YCbCr10));
  v210.ConvertTo(v210to444);
  ExpectCodes(v210to444.GetRawPixel(2, 0), {940, 512, 512});
  Image rgb16;
  ASSERT_TRUE(rgb16.Resize(6, 1, RGB16));
  v210.ConvertTo(rgb16);
  EXPECT_EQ(rgb16.GetPixel(2, 0).g, 65535);
  EXPECT_EQ(rgb16.GetPixel(0, 0).g, 0);

  // 16-bit 4:4:4 to 8-bit 4:2:2 via a 16-bit 4:2:2 intermediate.
  Image y16;
  ASSERT_TRUE(y16.Resize(3, 1, YCbCr16));
  // These are 8-bit codes times 256: 4096 is 16, 32768 is 128, 60160 is 235 and 61440 is 240.
  y16.SetRawPixel(0, 0, RawYcc({4096, 32768, 32768}));
  y16.SetRawPixel(1, 0, RawYcc({60160, 32768, 32768}));
  // With a width of three this pixel has no partner, so its extreme chroma must come through
  // unaveraged.
  y16.SetRawPixel(2, 0, RawYcc({32768, 61440, 4096}));
  Image uyvy;
  ASSERT_TRUE(uyvy.Resize(3, 1, CbYCrY8));
  y16.ConvertTo(uyvy);
  ExpectCodes(uyvy.GetRawPixel(0, 0), {16, 128, 128});
  ExpectCodes(uyvy.GetRawPixel(1, 0), {235, 128, 128});
  ExpectCodes(uyvy.GetRawPixel(2, 0), {128, 240, 16});
  Image v216;
  ASSERT_TRUE(v216.Resize(3, 1, CbYCrY16));
  y16.ConvertTo(v216);
  ExpectCodes(v216.GetRawPixel(1, 0), {60160, 32768, 32768});

  // Packed 4:4:4 10-bit to 4:2:2.
  Image v410;
  ASSERT_TRUE(v410.Resize(2, 1, CbYCr10Packed));
  v410.SetRawPixel(0, 0, RawYcc({64, 500, 600}));
  v410.SetRawPixel(1, 0, RawYcc({940, 501, 601}));
  for (PixelType t : {CbYCrY10, CbYCrY8}) {
    SCOPED_TRACE(t);
    Image out;
    ASSERT_TRUE(out.Resize(2, 1, t));
    v410.ConvertTo(out);
    const Pixel p1 = out.GetPixel(1, 0);
    // Decoded luma of a white pixel equals the destination's full span: 876 for the 10-bit type,
    // 219 for the 8-bit one.
    EXPECT_EQ(p1.y, static_cast<int32_t>(out.yHigh - out.yLow));
    // 500.5 lies below neutral 512 and rounds up, 600.5 above it and rounds down
    if (t == CbYCrY10) ExpectCodes(out.GetRawPixel(0, 0), {64, 501, 600});
  }
}

// Source and destination have the same type and differ only in range, and each pair's chroma must
// be scaled once, not once per pixel. Chroma 255 maps to 240; a second pass would turn that into
// 226.
TEST(ConvertYCbCrToYCbCr, InPlaceRangeStepMapsEachPairOnce) {
  Image src;
  ASSERT_TRUE(src.Resize(4, 1, CbYCrY8));
  // The limits are set by hand to turn the source into a full-range image of the same type.
  src.yLow = src.cbLow = src.crLow = src.alphaLow = 0;
  src.yHigh = src.cbHigh = src.crHigh = src.alphaHigh = 255;
  src.SetRawPixel(0, 0, RawYcc({255, 128, 255}));
  src.SetRawPixel(1, 0, RawYcc({0, 128, 255}));
  src.SetRawPixel(2, 0, RawYcc({128, 255, 0}));
  src.SetRawPixel(3, 0, RawYcc({64, 255, 0}));
  Image dst;
  ASSERT_TRUE(dst.Resize(4, 1, CbYCrY8));
  dst.matrix = MatrixNone;  // the source's matrix 2 is the target too
  src.ConvertTo(dst);
  ExpectCodes(dst.GetRawPixel(0, 0), {235, 128, 240});
  ExpectCodes(dst.GetRawPixel(1, 0), {16, 128, 240});
  // Luma 128 scales to 16 + 109.9 and is truncated to 125.
  ExpectCodes(dst.GetRawPixel(2, 0), {125, 240, 16});
  EXPECT_EQ(dst.yLow, 16u);
  // Values derived from the range must agree with the destination's limits too: 235 - 16 gives a
  // span of 219, and neutral chroma less its offset gives 112 in the background.
  EXPECT_EQ(dst.alphaSpan, 219u);
  EXPECT_EQ(dst.matrix, Matrix709);
  EXPECT_EQ(dst.background.cb, 112);
}

TEST(ConvertYCbCrToYCbCr, MatrixStep) {
  const Codes from601[] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {235, 128, 128}};
  // Red ends at luma 62, not the 63 of a direct BT.709 encoding, because the rounded BT.601 codes
  // decode to slightly less than full red. White has no colour and passes unchanged.
  const Codes to709[] = {{62, 102, 240}, {173, 42, 26}, {32, 240, 118}, {235, 128, 128}};
  Image src;
  ASSERT_TRUE(src.Resize(4, 1, CbYCrA8));
  src.SetMatrix(Matrix601);
  for (int x = 0; x < 4; ++x) src.SetRawPixel(x, 0, RawYcc(from601[x]));
  Image dst;
  ASSERT_TRUE(dst.Resize(4, 1, CbYCrA8));
  dst.SetMatrix(Matrix709);
  src.ConvertTo(dst);
  for (int x = 0; x < 4; ++x) {
    SCOPED_TRACE(x);
    ExpectCodes(dst.GetRawPixel(x, 0), to709[x]);
    EXPECT_EQ(dst.GetRawPixel(x, 0).alpha, 235);
  }
  EXPECT_EQ(dst.matrix, Matrix709);
  EXPECT_EQ(dst.colorModel, ColorModel::YCbCr709);

  // 4:2:2: a pair of one colour re-encodes like its 4:4:4 pixel.
  Image pairs;
  ASSERT_TRUE(pairs.Resize(8, 1, CbYCrY8));
  pairs.SetMatrix(Matrix601);
  // Halving x gives both pixels of a pair the same colour, so averaging chroma cannot alter the
  // result.
  for (int x = 0; x < 8; ++x) pairs.SetRawPixel(x, 0, RawYcc(from601[x / 2]));
  Image out;
  ASSERT_TRUE(out.Resize(8, 1, CbYCrY8));
  pairs.ConvertTo(out);
  for (int x = 0; x < 8; ++x) {
    SCOPED_TRACE(x);
    ExpectCodes(out.GetRawPixel(x, 0), to709[x / 2]);
  }

  // A source matrix of 0 counts as BT.709: no matrix step.
  Image none;
  ASSERT_TRUE(none.Resize(2, 1, CbYCrY8));
  none.SetMatrix(MatrixNone);
  none.SetRawPixel(0, 0, RawYcc(from601[0]));
  Image keep;
  ASSERT_TRUE(keep.Resize(2, 1, CbYCrY8));
  none.ConvertTo(keep);
  // The codes are BT.601 red, so a matrix step would have moved luma from 81 to 62. Unchanged
  // codes prove that none ran, while the destination still records BT.709.
  ExpectCodes(keep.GetRawPixel(0, 0), from601[0]);
  EXPECT_EQ(keep.matrix, Matrix709);
}

}  // namespace
}  // namespace mh
