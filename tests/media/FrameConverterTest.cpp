#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "media/MediaTestSupport.h"
#include "platform/media/convert/FrameConverter.h"
#include "platform/media/read/MovieReader.h"
#include "platform/media/PixelFormats.h"
#include "platform/media/convert/ChromaRows.h"
#include "platform/media/convert/V210Simd.h"

namespace mh::media {
namespace {

constexpr uint32_t C(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// A frame of the named FFmpeg layout whose planes are filled by the caller.
FramePtr MakeFrame(const char* pixFmt, int width, int height) {
  FramePtr f(av_frame_alloc());
  f->format = av_get_pix_fmt(pixFmt);
  f->width = width;
  f->height = height;
  EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
  return f;
}

void Set16(AVFrame& f, int plane, int x, int y, uint16_t v) {
  uint8_t* p = f.data[plane] + y * f.linesize[plane] + 2 * x;
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
uint32_t Word(const std::vector<uint8_t>& b, size_t off) {
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 |
         uint32_t(b[off + 3]) << 24;
}
uint16_t Le16(const std::vector<uint8_t>& b, size_t off) { return uint16_t(b[off] | b[off + 1] << 8); }
uint16_t Be16(const std::vector<uint8_t>& b, size_t off) { return uint16_t(b[off] << 8 | b[off + 1]); }
// Three 10-bit fields of a 'v210' word, bits 0-9, 10-19, 20-29.
uint32_t Fields(uint32_t a, uint32_t b, uint32_t c) { return a | b << 10 | c << 20; }

std::vector<uint8_t> Convert(const AVFrame& f, uint32_t format, ConversionParams params = {}) {
  const int bpr = BytesPerRowFor(format, f.width);
  std::vector<uint8_t> out(size_t(bpr) * size_t(f.height) + kBufferTailSlack, 0xEE);
  FrameConverter converter;
  EXPECT_EQ(converter.Convert(f, format, params, out.data(), bpr), 0);
  out.resize(size_t(bpr) * size_t(f.height));
  return out;
}

TEST(PackedLayouts, V210GroupsAndZeroedTail) {
  // Eight pixels: one full group of six and a partial group of two.
  FramePtr f = MakeFrame("yuv422p10le", 8, 1);
  const uint16_t Y[8] = {100, 101, 102, 103, 104, 105, 106, 107};
  const uint16_t Cb[4] = {500, 501, 502, 503}, Cr[4] = {900, 901, 902, 903};
  for (int x = 0; x < 8; ++x) Set16(*f, 0, x, 0, Y[x]);
  for (int x = 0; x < 4; ++x) Set16(*f, 1, x, 0, Cb[x]), Set16(*f, 2, x, 0, Cr[x]);
  const std::vector<uint8_t> b = Convert(*f, C("v210"));
  ASSERT_EQ(b.size(), 128u);
  EXPECT_EQ(Word(b, 0), Fields(500, 100, 900));
  EXPECT_EQ(Word(b, 4), Fields(101, 501, 102));
  EXPECT_EQ(Word(b, 8), Fields(901, 103, 502));
  EXPECT_EQ(Word(b, 12), Fields(104, 902, 105));
  EXPECT_EQ(Word(b, 16), Fields(503, 106, 903));
  EXPECT_EQ(Word(b, 20), Fields(107, 0, 0));
  for (size_t i = 24; i < b.size(); ++i) EXPECT_EQ(b[i], 0) << i;
}

// Rows wide enough for the vector path, with widths that end it at every
// point of a group and of its two-group stride; codes carry stray bits above
// the tenth, which every field drops. Checked against the layout itself.
TEST(PackedLayouts, V210WideRowsAtEveryWidthEnding) {
  uint32_t seed = 7;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return uint16_t(seed >> 16);
  };
  for (int width : {16, 17, 21, 22, 23, 27, 28, 33, 34, 47, 48, 49, 96, 101, 1920, 1922}) {
    SCOPED_TRACE(width);
    const int height = 3;
    FramePtr f = MakeFrame("yuv422p10le", width, height);
    const int chroma = (width + 1) / 2;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) Set16(*f, 0, x, y, next());
      for (int x = 0; x < chroma; ++x) Set16(*f, 1, x, y, next()), Set16(*f, 2, x, y, next());
    }
    const size_t bpr = size_t(BytesPerRowFor(C("v210"), width));
    // The whole conversion (best vector unit), then each unit on its own: the
    // groups it packs, the rest left as the conversion wrote it.
    std::vector<std::vector<uint8_t>> outputs = {Convert(*f, C("v210"))};
    for (VectorUnit unit : {VectorUnit::kSsse3, VectorUnit::kAvx2}) {
      std::vector<uint8_t> b = outputs[0];
      bool supported = true;
      for (int y = 0; y < height && supported; ++y) {
        std::vector<uint8_t> row(bpr, 0xEE);
        const int packed =
            PackV210With(unit, f->data[0] + y * f->linesize[0], f->data[1] + y * f->linesize[1],
                         f->data[2] + y * f->linesize[2], width, row.data());
        supported = packed >= 0;
        ASSERT_EQ(packed % 6, 0);
        ASSERT_LE(packed, width);
        std::copy(row.begin(), row.begin() + packed / 6 * 16, b.begin() + ptrdiff_t(y * bpr));
      }
      if (supported) outputs.push_back(std::move(b));
    }
    for (const std::vector<uint8_t>& b : outputs) {
      auto code = [&](int plane, int x, int y) -> uint32_t {
        const int limit = plane == 0 ? width : chroma;
        if (x >= limit) return 0;
        const uint8_t* p = f->data[plane] + y * f->linesize[plane] + 2 * x;
        return uint32_t(p[0] | p[1] << 8) & 0x3FF;
      };
      for (int y = 0; y < height; ++y) {
        const size_t row = size_t(y) * bpr;
        size_t off = row;
        for (int x = 0; x < width; x += 6, off += 16) {
          const int c = x / 2;
          ASSERT_EQ(Word(b, off), Fields(code(1, c, y), code(0, x, y), code(2, c, y))) << x;
          ASSERT_EQ(Word(b, off + 4),
                    Fields(code(0, x + 1, y), code(1, c + 1, y), code(0, x + 2, y)));
          ASSERT_EQ(Word(b, off + 8),
                    Fields(code(2, c + 1, y), code(0, x + 3, y), code(1, c + 2, y)));
          ASSERT_EQ(Word(b, off + 12),
                    Fields(code(0, x + 4, y), code(2, c + 2, y), code(0, x + 5, y)));
        }
        for (; off < row + bpr; ++off) ASSERT_EQ(b[off], 0) << "padding at " << off - row;
      }
    }
  }
}

TEST(PackedLayouts, V216RightAlignedAtTheSignificantBits) {
  FramePtr f = MakeFrame("yuv422p12le", 3, 1);
  Set16(*f, 0, 0, 0, 4095), Set16(*f, 0, 1, 0, 1), Set16(*f, 0, 2, 0, 2048);
  Set16(*f, 1, 0, 0, 100), Set16(*f, 1, 1, 0, 200);
  Set16(*f, 2, 0, 0, 300), Set16(*f, 2, 1, 0, 400);
  ConversionParams p;
  p.v216Bits = 12;
  const std::vector<uint8_t> b = Convert(*f, C("v216"), p);
  const uint16_t want[] = {100, 4095, 300, 1, 200, 2048, 400, 0};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(Le16(b, 2 * i), want[i]) << i;
  // A 10-bit source widened to 16 significant bits keeps its codes' order.
  FramePtr g = MakeFrame("yuv422p10le", 2, 1);
  Set16(*g, 0, 0, 0, 1023), Set16(*g, 0, 1, 0, 64), Set16(*g, 1, 0, 0, 512),
      Set16(*g, 2, 0, 0, 512);
  p.v216Bits = 16;
  const std::vector<uint8_t> d = Convert(*g, C("v216"), p);
  EXPECT_EQ(Le16(d, 2) >> 6, 1023);
  EXPECT_EQ(Le16(d, 6) >> 6, 64);
}

TEST(PackedLayouts, V410V308V408) {
  FramePtr f = MakeFrame("yuv444p10le", 1, 1);
  Set16(*f, 0, 0, 0, 64), Set16(*f, 1, 0, 0, 512), Set16(*f, 2, 0, 0, 1000);
  EXPECT_EQ(Word(Convert(*f, C("v410")), 0), (1000u << 22) | (64u << 12) | (512u << 2));

  FramePtr g = MakeFrame("yuv444p", 1, 1);
  g->data[0][0] = 16, g->data[1][0] = 90, g->data[2][0] = 240;
  const std::vector<uint8_t> v308 = Convert(*g, C("v308"));
  EXPECT_EQ((std::vector<uint8_t>(v308.begin(), v308.begin() + 3)),
            (std::vector<uint8_t>{240, 16, 90}));

  FramePtr a = MakeFrame("yuva444p", 1, 1);
  a->data[0][0] = 16, a->data[1][0] = 90, a->data[2][0] = 240, a->data[3][0] = 77;
  const std::vector<uint8_t> v408 = Convert(*a, C("v408"));
  EXPECT_EQ((std::vector<uint8_t>(v408.begin(), v408.begin() + 4)),
            (std::vector<uint8_t>{90, 16, 240, 77}));
  for (size_t i = 4; i < v408.size(); ++i) EXPECT_EQ(v408[i], 0);
}

TEST(PackedLayouts, B64aIsBigEndianARGB) {
  FramePtr f = MakeFrame("gbrap16le", 1, 1);
  Set16(*f, 0, 0, 0, 0x2222);  // G
  Set16(*f, 1, 0, 0, 0x3333);  // B
  Set16(*f, 2, 0, 0, 0x1111);  // R
  Set16(*f, 3, 0, 0, 0xABCD);  // A
  const std::vector<uint8_t> b = Convert(*f, C("b64a"));
  EXPECT_EQ(Be16(b, 0), 0xABCD);
  EXPECT_EQ(Be16(b, 2), 0x1111);
  EXPECT_EQ(Be16(b, 4), 0x2222);
  EXPECT_EQ(Be16(b, 6), 0x3333);
}

// 8-bit RGB layouts are byte orders of one RGBA pixel.
TEST(RgbLayouts, ByteOrders) {
  FramePtr f = MakeFrame("rgba", 1, 1);
  f->data[0][0] = 10, f->data[0][1] = 20, f->data[0][2] = 30, f->data[0][3] = 40;
  struct Case {
    uint32_t format;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {C("BGRA"), {30, 20, 10, 40}}, {C("RGBA"), {10, 20, 30, 40}}, {32, {40, 10, 20, 30}},
      {C("ABGR"), {40, 30, 20, 10}}, {24, {10, 20, 30}},            {C("24BG"), {30, 20, 10}},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> b = Convert(*f, c.format);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + long(c.bytes.size())), c.bytes)
        << c.format;
    for (size_t i = c.bytes.size(); i < b.size(); ++i) EXPECT_EQ(b[i], 0) << c.format;
  }
}

TEST(SixteenBitLayouts, BigEndianWords) {
  FramePtr rgb = MakeFrame("rgb48le", 1, 1);
  Set16(*rgb, 0, 0, 0, 0x1234), Set16(*rgb, 0, 1, 0, 0x5678), Set16(*rgb, 0, 2, 0, 0x9ABC);
  const std::vector<uint8_t> b48r = Convert(*rgb, C("b48r"));
  EXPECT_EQ(Be16(b48r, 0), 0x1234);
  EXPECT_EQ(Be16(b48r, 2), 0x5678);
  EXPECT_EQ(Be16(b48r, 4), 0x9ABC);

  FramePtr grey = MakeFrame("gray16le", 1, 1);
  Set16(*grey, 0, 0, 0, 0x1234);
  EXPECT_EQ(Be16(Convert(*grey, C("b16g")), 0), 0x1234);

  FramePtr ya = MakeFrame("ya16le", 1, 1);
  Set16(*ya, 0, 0, 0, 0x1234), Set16(*ya, 0, 1, 0, 0xFEDC);
  const std::vector<uint8_t> b32a = Convert(*ya, C("b32a"));
  EXPECT_EQ(Be16(b32a, 0), 0x1234);
  EXPECT_EQ(Be16(b32a, 2), 0xFEDC);
}

TEST(YCbCrLayouts, TwoVuyAndCodeRangeKept) {
  FramePtr f = MakeFrame("yuv422p", 2, 1);
  f->data[0][0] = 16, f->data[0][1] = 235, f->data[1][0] = 128, f->data[2][0] = 200;
  const std::vector<uint8_t> b = Convert(*f, C("2vuy"));
  EXPECT_EQ((std::vector<uint8_t>(b.begin(), b.begin() + 4)),
            (std::vector<uint8_t>{128, 16, 200, 235}));
  // Video-range codes stay as they are, also outside the nominal range.
  FramePtr v = MakeFrame("yuv444p", 1, 1);
  v->color_range = AVCOL_RANGE_MPEG;
  v->data[0][0] = 0, v->data[1][0] = 255, v->data[2][0] = 1;
  const std::vector<uint8_t> out = Convert(*v, C("v308"));
  EXPECT_EQ((std::vector<uint8_t>(out.begin(), out.begin() + 3)), (std::vector<uint8_t>{1, 0, 255}));
}

// A '2vuy' picture decoded as it is stored keeps every byte of its rows: the
// last pair of an odd width holds a real Cr (and a padding luma), which a copy
// of width × 2 bytes a row left out whenever the delivered row is wider than
// the decoder's.
TEST(YCbCrLayouts, TwoVuyRowsOfEveryWidthCopiedWhole) {
  for (int width : {1, 3, 5, 15, 16, 17, 31, 65, 1919}) {
    SCOPED_TRACE(width);
    FramePtr f = MakeFrame("uyvy422", width, 3);
    const int used = (width + 1) / 2 * 4;
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < used; ++x) f->data[0][y * f->linesize[0] + x] = uint8_t(7 * x + y + 1);
    const std::vector<uint8_t> b = Convert(*f, C("2vuy"));
    const int bpr = BytesPerRowFor(C("2vuy"), width);
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < used; ++x)
        ASSERT_EQ(b[size_t(y * bpr + x)], uint8_t(7 * x + y + 1)) << "row " << y << " byte " << x;
      for (int x = used; x < bpr; ++x) ASSERT_EQ(b[size_t(y * bpr + x)], 0) << "padding " << x;
    }
  }
}

TEST(YCbCrToRgb, UsesTheMovieMatrix) {
  // Rec. 601 red in video range.
  FramePtr f = MakeFrame("yuv444p", 1, 1);
  f->data[0][0] = 81, f->data[1][0] = 90, f->data[2][0] = 240;
  ConversionParams p601, p709;
  p601.matrix = 6;
  p709.matrix = 1;
  const std::vector<uint8_t> a = Convert(*f, 24, p601);
  EXPECT_NEAR(a[0], 255, 2);
  EXPECT_NEAR(a[1], 0, 2);
  EXPECT_NEAR(a[2], 0, 2);
  const std::vector<uint8_t> b = Convert(*f, 24, p709);
  EXPECT_GT(b[1], 20);  // the same codes through Rec. 709 are no longer pure red
}

TEST(RowBytes, Alignment) {
  struct Case {
    uint32_t format;
    int width;
    int bytes;
  } cases[] = {
      {C("v210"), 1, 128},   {C("v210"), 48, 128}, {C("v210"), 49, 256}, {C("2vuy"), 3, 16},
      {C("2vuy"), 64, 128},  {24, 10, 32},          {C("b64a"), 3, 32},   {C("v216"), 5, 32},
      {C("what"), 10, 0},    {C("BGRA"), 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(BytesPerRowFor(c.format, c.width), c.bytes) << c.width;
}

TEST(Preference, FromThePixelFormatDescriptor) {
  struct Case {
    const char* pixFmt;
    uint32_t format;
  } cases[] = {
      {"yuv420p", C("2vuy")},      {"nv12", C("2vuy")},         {"yuv444p", C("v308")},
      {"yuva420p", C("v408")},     {"yuv420p10le", C("v210")},  {"yuv422p10le", C("v210")},
      {"yuv444p10le", C("v410")},  {"yuv422p12le", C("v216")},  {"yuv444p12le", C("b64a")},
      {"yuva444p10le", C("b64a")}, {"rgb24", 24},               {"gbrp", 24},
      {"rgba", C("BGRA")},         {"pal8", C("BGRA")},         {"rgb48be", C("b48r")},
      {"rgba64le", C("b64a")},     {"gray", C("b16g")},         {"ya8", C("b32a")},
      {"monow", C("b16g")},
  };
  for (const Case& c : cases) EXPECT_EQ(PreferredFormatFor(av_get_pix_fmt(c.pixFmt)), c.format) << c.pixFmt;
}

TEST(FormatTable, LookedUpBothWays) {
  for (uint32_t code : {C("2vuy"), C("BGRA"), C("RGBA"), uint32_t(32), C("ABGR"), uint32_t(24),
                        C("24BG"), C("b48r"), C("b16g"), C("b32a")}) {
    ASSERT_NE(PixelFormatForCode(code), AV_PIX_FMT_NONE) << code;
    EXPECT_EQ(CodeForPixelFormat(PixelFormatForCode(code)), code);
  }
  // Layouts FFmpeg has no pixel format for.
  for (uint32_t code : {C("v210"), C("v216"), C("v308"), C("v408"), C("v410"), C("b64a")})
    EXPECT_EQ(PixelFormatForCode(code), AV_PIX_FMT_NONE) << code;
}

}  // namespace
}  // namespace mh::media

namespace mh::media {
namespace {

// Regression guard for the banded conversion: a frame tall enough to be
// converted in bands, on several threads, must come out exactly as one
// whole-frame swscale pass gives it, band edges included.
TEST(BandedConversion, EqualsOneWholeFramePass) {
  struct Case {
    const char* from;
    const char* to;
    uint32_t format;
  };
  const Case cases[] = {
      {"yuv422p10le", "uyvy422", C("2vuy")},
      {"yuv444p", "uyvy422", C("2vuy")},
      {"yuva422p", "uyvy422", C("2vuy")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    const int width = 1280, height = 720;
    FramePtr frame = MakeFrame(c.from, width, height);
    uint32_t seed = 12345;
    for (int plane = 0; plane < 4 && frame->data[plane]; ++plane) {
      const int rows = plane == 0 ? height : AV_CEIL_RSHIFT(height, av_pix_fmt_desc_get(AVPixelFormat(frame->format))->log2_chroma_h);
      for (int y = 0; y < rows; ++y)
        for (int x = 0; x < frame->linesize[plane]; ++x) {
          seed = seed * 1103515245u + 12345u;
          frame->data[plane][y * frame->linesize[plane] + x] = uint8_t(seed >> 16);
        }
    }
    const std::vector<uint8_t> banded = Convert(*frame, c.format);

    const int bpr = BytesPerRowFor(c.format, width);
    std::vector<uint8_t> whole(size_t(bpr) * height + kBufferTailSlack, 0);
    SwsPtr sws(sws_getContext(width, height, AVPixelFormat(frame->format), width, height,
                              av_get_pix_fmt(c.to), SWS_BICUBIC, nullptr, nullptr, nullptr));
    ASSERT_TRUE(sws);
    uint8_t* dst[4] = {whole.data()};
    const int dstStride[4] = {bpr};
    ASSERT_EQ(sws_scale(sws.get(), frame->data, frame->linesize, 0, height, dst, dstStride), height);
    whole.resize(size_t(bpr) * height);
    // Row padding is zeroed by the converter; compare the pixels of every row.
    const int used = width * 2;
    for (int y = 0; y < height; ++y)
      ASSERT_EQ(std::memcmp(banded.data() + size_t(y) * bpr, whole.data() + size_t(y) * bpr, size_t(used)), 0)
          << "row " << y;
  }
}

}  // namespace
}  // namespace mh::media

namespace mh::media {
namespace {

// 8-bit 4:2:2 pictures keep their chroma samples in '2vuy' exactly; 4:2:0
// rows blend the two chroma rows around them, 3/4 of the nearer (chroma sits
// midway between rows 2k and 2k + 1), the edge rows taking the edge chroma
// row alone.
TEST(TwoVuyFromPlanar, KeepsFourTwoTwoAndInterpolatesFourTwoZero) {
  for (const char* from : {"yuv420p", "yuv422p"}) {
    SCOPED_TRACE(from);
    const int width = 71, height = 6;  // vector blocks of 32 pixels, then an odd tail
    FramePtr frame = MakeFrame(from, width, height);
    const int shift = av_pix_fmt_desc_get(AVPixelFormat(frame->format))->log2_chroma_h;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) frame->data[0][y * frame->linesize[0] + x] = uint8_t(10 * y + x);
    for (int y = 0; y < (height >> shift); ++y)
      for (int x = 0; x < (width + 1) / 2; ++x) {
        frame->data[1][y * frame->linesize[1] + x] = uint8_t(20 + 40 * y + x);
        frame->data[2][y * frame->linesize[2] + x] = uint8_t(200 - 30 * y + x);
      }
    const std::vector<uint8_t> out = Convert(*frame, C("2vuy"));
    const int bpr = BytesPerRowFor(C("2vuy"), width);
    for (int y = 0; y < height; ++y) {
      const uint8_t* row = out.data() + size_t(y) * bpr;
      // The chroma rows around row y and the weight of the lower one.
      int above = y, below = y, weight = 0;
      if (shift) {
        above = y == 0 ? 0 : (y - 1) / 2;
        below = std::min(above + 1, height / 2 - 1);
        weight = y == 0 || y == height - 1 ? 0 : (y % 2 ? 2 : 6);
      }
      for (int x = 0; x < width; x += 2) {
        const auto mix = [&](int plane) {
          const int a = frame->data[plane][above * frame->linesize[plane] + x / 2];
          const int b = frame->data[plane][below * frame->linesize[plane] + x / 2];
          return (a * (8 - weight) + b * weight + 4) >> 3;
        };
        EXPECT_EQ(row[2 * x], mix(1)) << y << "," << x;
        EXPECT_EQ(row[2 * x + 1], 10 * y + x);
        EXPECT_EQ(row[2 * x + 2], mix(2)) << y << "," << x;
        EXPECT_EQ(row[2 * x + 3], x + 1 < width ? 10 * y + x + 1 : 0);
      }
      for (int i = 2 * (width + 1); i < bpr; ++i) EXPECT_EQ(row[i], 0) << "padding " << i;
    }
  }
}

// The rows and weights (eighths of the lower row) each picture row blends:
// edge rows clamp to the edge chroma row; fields take every other chroma row,
// the top field's 1/4 and the bottom field's 3/4 of a field row down.
TEST(ChromaRows, WhereEachRowTakesItsChroma) {
  const struct {
    int height, chromaRows, position;
    bool fields;
    std::vector<std::array<int, 3>> rows;  // above, below, weight
  } cases[] = {
      {4, 2, 128, false, {{0, 0, 0}, {0, 1, 2}, {0, 1, 6}, {1, 1, 0}}},
      {5, 3, 0, false, {{0, 0, 0}, {0, 1, 4}, {1, 1, 0}, {1, 2, 4}, {2, 2, 0}}},
      {3, 2, 256, false, {{0, 0, 0}, {0, 0, 0}, {0, 1, 4}}},
      {8, 4, 128, true,
       {{0, 0, 0}, {1, 1, 0}, {0, 2, 3}, {1, 3, 1}, {0, 2, 7}, {1, 3, 5}, {2, 2, 0}, {3, 3, 0}}},
      {1, 1, 128, true, {{0, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.height) + " rows at " + std::to_string(c.position) +
                 (c.fields ? " in fields" : ""));
    const std::vector<ChromaRowSource> rows = ChromaRowsFor(c.height, c.chromaRows, c.position, c.fields);
    ASSERT_EQ(rows.size(), c.rows.size());
    for (size_t y = 0; y < rows.size(); ++y) {
      EXPECT_EQ(rows[y].above, c.rows[y][0]) << "row " << y;
      EXPECT_EQ(rows[y].below, c.rows[y][1]) << "row " << y;
      EXPECT_EQ(rows[y].weight, c.rows[y][2]) << "row " << y;
    }
  }
}

// Every sample code of the pixels of a delivered Y'CbCr or RGB frame, in
// memory order, padding left out.
std::vector<int> Samples(const std::vector<uint8_t>& bytes, uint32_t format, int width, int height) {
  const int bpr = BytesPerRowFor(format, width);
  std::vector<int> samples;
  for (int y = 0; y < height; ++y) {
    const size_t row = size_t(y) * size_t(bpr);
    if (format == C("v210")) {
      for (int g = 0; g < (width + 5) / 6; ++g)
        for (int w = 0; w < 4; ++w) {
          const uint32_t word = Word(bytes, row + size_t(16 * g + 4 * w));
          for (int f = 0; f < 3; ++f) samples.push_back(int(word >> (10 * f)) & 0x3FF);
        }
    } else if (format == C("v410")) {
      for (int x = 0; x < width; ++x) {
        const uint32_t word = Word(bytes, row + size_t(4 * x));
        for (int f = 0; f < 3; ++f) samples.push_back(int(word >> (2 + 10 * f)) & 0x3FF);
      }
    } else if (format == C("b48r")) {
      for (int i = 0; i < 3 * width; ++i) samples.push_back(Be16(bytes, row + size_t(2 * i)));
    } else {
      const int used = format == C("2vuy") ? 2 * ((width + 1) / 2 * 2) : 3 * width;
      for (int i = 0; i < used; ++i) samples.push_back(bytes[row + size_t(i)]);
    }
  }
  return samples;
}

// `frame`'s 4:2:0 chroma brought onto every row by libswscale's bilinear
// filter with exact rounding, told where the chroma sits; for fields, each
// field on its own.
FramePtr SwscaleFourTwoTwo(const AVFrame& frame, const char* to, int position, bool fields) {
  FramePtr out = MakeFrame(to, frame.width, frame.height);
  test::SwscaleByFields(frame, out.get(), SWS_BILINEAR | SWS_ACCURATE_RND | SWS_BITEXACT, fields,
                        [&](int field) {
                          return std::pair<int, int>(
                              fields ? (field * 256 + position) / 2 : position, -513);
                        });
  return out;
}

// 4:2:0 pictures delivered in a layout with chroma on every row get it
// interpolated where the stream says the chroma sits: they come out as the
// same picture brought to 4:2:2 by libswscale's bilinear filter (the
// reference) does, within one code on average and two at most. Random
// chroma makes any wrong row or weight show.
TEST(VerticalChroma, MatchesLibswscaleForEverySitingAndLayout) {
  struct Case {
    const char* from;
    const char* reference;  // the 4:2:2 layout libswscale makes
    uint32_t format;
  };
  const Case cases[] = {
      {"yuv420p", "yuv422p", C("2vuy")},         {"yuv420p", "yuv422p", C("v210")},
      {"yuv420p10le", "yuv422p10le", C("v210")}, {"yuv420p", "yuv422p", C("v308")},
      {"yuv420p10le", "yuv422p10le", C("v410")}, {"yuv420p10le", "yuv422p10le", C("v216")},
      {"yuv420p", "yuv422p", 24},                {"yuv420p10le", "yuv422p10le", C("b48r")},
  };
  const struct {
    AVChromaLocation location;
    int position;
    bool fields;
  } sitings[] = {
      {AVCHROMA_LOC_UNSPECIFIED, 128, false},
      {AVCHROMA_LOC_LEFT, 128, false},
      {AVCHROMA_LOC_TOPLEFT, 0, false},
      {AVCHROMA_LOC_BOTTOM, 256, false},
      {AVCHROMA_LOC_LEFT, 128, true},
      {AVCHROMA_LOC_TOPLEFT, 0, true},
  };
  const int width = 70, height = 48;
  for (const Case& c : cases)
    for (const auto& siting : sitings) {
      SCOPED_TRACE(std::string(c.from) + " " + std::to_string(c.format) + " at " +
                   std::to_string(siting.position) + (siting.fields ? " in fields" : ""));
      FramePtr frame = MakeFrame(c.from, width, height);
      const bool deep = std::string(c.from).find("10") != std::string::npos;
      uint32_t seed = 99;
      for (int plane = 0; plane < 3; ++plane)
        for (int y = 0; y < (plane ? height / 2 : height); ++y)
          for (int x = 0; x < (plane ? width / 2 : width); ++x) {
            seed = seed * 1103515245u + 12345u;
            const int v = deep ? 64 + int(seed >> 16) % 877 : 16 + int(seed >> 16) % 220;
            if (deep) Set16(*frame, plane, x, y, uint16_t(v));
            else frame->data[plane][y * frame->linesize[plane] + x] = uint8_t(v);
          }
      frame->chroma_location = siting.location;
      frame->interlaced_frame = siting.fields;
      ConversionParams params;
      params.matrix = 1;
      const std::vector<int> got = Samples(Convert(*frame, c.format, params), c.format, width, height);
      FramePtr reference = SwscaleFourTwoTwo(*frame, c.reference, siting.position, siting.fields);
      const std::vector<int> want =
          Samples(Convert(*reference, c.format, params), c.format, width, height);
      ASSERT_EQ(got.size(), want.size());
      double sum = 0;
      int worst = 0;
      for (size_t i = 0; i < got.size(); ++i) {
        const int d = std::abs(got[i] - want[i]);
        sum += d;
        worst = std::max(worst, d);
      }
      // RGB mixes the chroma codes' small differences into three samples.
      const int unit = c.format == C("b48r") ? 64 : c.format == C("v216") ? 64 : 1;
      EXPECT_LE(sum / double(got.size()), 1.0 * unit);
      EXPECT_LE(worst, 2 * unit);
      RecordProperty("worst", worst);
    }
}

}  // namespace
}  // namespace mh::media

namespace mh::media {
namespace {

// The Y'CbCr layouts are video range: a full-range source's codes arrive
// scaled into it, the ends of the full range on the ends of video range
// (Rec. ITU-T H.273), whatever says the source is full range.
TEST(VideoRange, FullRangeCodesAreScaledIntoTheYCbCrLayouts) {
  enum class Says { Format, Frame, Movie };
  struct Case {
    const char* name;
    const char* pixFmt;
    Says says;
    uint32_t format;
    uint16_t luma[3], chroma[3];      // the source's codes
    uint16_t wantLuma[3], wantChroma[3];
  };
  const Case cases[] = {
      {"YuvjToV308", "yuvj444p", Says::Format, C("v308"), {0, 128, 255}, {0, 128, 255},
       {16, 126, 235}, {16, 128, 240}},
      {"FrameRangeToV308", "yuv444p", Says::Frame, C("v308"), {0, 128, 255}, {0, 128, 255},
       {16, 126, 235}, {16, 128, 240}},
      {"MovieRangeToV308", "yuv444p", Says::Movie, C("v308"), {0, 128, 255}, {0, 128, 255},
       {16, 126, 235}, {16, 128, 240}},
      {"YuvjToTwoVuy", "yuvj422p", Says::Format, C("2vuy"), {0, 255, 0}, {255, 0, 0},
       {16, 235, 16}, {240, 16, 16}},
      {"TenBitToV410", "yuv444p10le", Says::Frame, C("v410"), {0, 512, 1023}, {0, 512, 1023},
       {64, 502, 940}, {64, 512, 960}},
      {"TenBitToV210", "yuv422p10le", Says::Frame, C("v210"), {0, 1023, 0}, {1023, 0, 0},
       {64, 940, 64}, {960, 64, 64}},
      {"SixteenBitToV216", "yuv422p16le", Says::Frame, C("v216"), {0, 65535, 0}, {65535, 0, 0},
       {4096, 60160, 4096}, {61440, 4096, 4096}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three pixels, one code each (4:2:2: pixels 0 and 1 share the first chroma).
    FramePtr f = MakeFrame(c.pixFmt, 3, 1);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(f->format));
    const bool wide = d->comp[0].depth > 8;
    const int shift = d->log2_chroma_w;
    for (int x = 0; x < 3; ++x) {
      if (wide) {
        Set16(*f, 0, x, 0, c.luma[x]);
        if (x % (1 << shift) == 0) Set16(*f, 1, x >> shift, 0, c.chroma[x]), Set16(*f, 2, x >> shift, 0, c.chroma[x]);
      } else {
        f->data[0][x] = uint8_t(c.luma[x]);
        if (x % (1 << shift) == 0) f->data[1][x >> shift] = f->data[2][x >> shift] = uint8_t(c.chroma[x]);
      }
    }
    ConversionParams params;
    if (c.says == Says::Frame) f->color_range = AVCOL_RANGE_JPEG;
    if (c.says == Says::Movie) params.fullRange = true;
    const std::vector<uint8_t> b = Convert(*f, c.format, params);
    uint16_t y[3] = {}, cb[3] = {}, cr[3] = {};
    switch (c.format) {
      case C("v308"): case C("v410"):
        for (int x = 0; x < 3; ++x) {
          if (c.format == C("v308")) {
            cr[x] = b[3 * x], y[x] = b[3 * x + 1], cb[x] = b[3 * x + 2];
          } else {
            const uint32_t w = Word(b, 4 * size_t(x));
            cb[x] = (w >> 2) & 0x3FF, y[x] = (w >> 12) & 0x3FF, cr[x] = (w >> 22) & 0x3FF;
          }
        }
        break;
      case C("2vuy"):
        cb[0] = b[0], y[0] = b[1], cr[0] = b[2], y[1] = b[3], cb[2] = b[4], y[2] = b[5], cr[2] = b[6];
        break;
      case C("v210"):
        cb[0] = Word(b, 0) & 0x3FF, y[0] = (Word(b, 0) >> 10) & 0x3FF, cr[0] = Word(b, 0) >> 20;
        y[1] = Word(b, 4) & 0x3FF, cb[2] = (Word(b, 4) >> 10) & 0x3FF, y[2] = Word(b, 4) >> 20;
        cr[2] = Word(b, 8) & 0x3FF;
        break;
      case C("v216"):
        cb[0] = Le16(b, 0), y[0] = Le16(b, 2), cr[0] = Le16(b, 4), y[1] = Le16(b, 6);
        cb[2] = Le16(b, 8), y[2] = Le16(b, 10), cr[2] = Le16(b, 12);
        break;
    }
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(y[x], c.wantLuma[x]) << "luma of pixel " << x;
      if (x % (1 << shift) != 0) continue;
      EXPECT_EQ(cb[x], c.wantChroma[x]) << "Cb of pixel " << x;
      EXPECT_EQ(cr[x], c.wantChroma[x]) << "Cr of pixel " << x;
    }
  }
}

// Between the ends every code lands on the nearest video-range code, each
// full-range step at most one video-range step.
TEST(VideoRange, EveryEightBitCodeLandsOnTheNearestCode) {
  FramePtr f = MakeFrame("yuvj444p", 256, 1);
  for (int x = 0; x < 256; ++x) f->data[0][x] = f->data[1][x] = f->data[2][x] = uint8_t(x);
  const std::vector<uint8_t> b = Convert(*f, C("v308"));
  for (int x = 0; x < 256; ++x) {
    EXPECT_NEAR(b[3 * size_t(x) + 1], 16 + x * 219.0 / 255, 0.5) << x;
    EXPECT_NEAR(b[3 * size_t(x) + 2], 128 + (x - 128) * 224.0 / 255, 0.5) << x;
    if (x > 0) {
      EXPECT_LE(b[3 * size_t(x) + 1] - b[3 * size_t(x) - 2], 1) << x;
    }
  }
}

// Alpha is not a colour code: it is kept as it is.
TEST(VideoRange, AlphaIsKept) {
  FramePtr f = MakeFrame("yuva444p", 2, 1);
  f->color_range = AVCOL_RANGE_JPEG;
  f->data[0][0] = 0, f->data[0][1] = 255;
  f->data[1][0] = f->data[1][1] = f->data[2][0] = f->data[2][1] = 128;
  f->data[3][0] = 0, f->data[3][1] = 255;
  const std::vector<uint8_t> b = Convert(*f, C("v408"));
  EXPECT_EQ((std::vector<uint8_t>(b.begin(), b.begin() + 8)),
            (std::vector<uint8_t>{128, 16, 128, 0, 128, 235, 128, 255}));
}

// RGB from full-range codes: full-range white is white, and a light grey is
// that grey, not pushed up to white as video-range codes would be. The
// frame's own range wins over the movie's.
TEST(VideoRange, RgbIsDecodedFromTheSourcesRange) {
  const struct {
    const char* name;
    AVColorRange frameRange;
    bool movieFull;
    int grey;  // RGB of Y' 235
  } cases[] = {
      {"FrameFull", AVCOL_RANGE_JPEG, false, 235},
      {"MovieFull", AVCOL_RANGE_UNSPECIFIED, true, 235},
      {"FrameVideoOverMovieFull", AVCOL_RANGE_MPEG, true, 255},
      {"Unlabelled", AVCOL_RANGE_UNSPECIFIED, false, 255},
  };
  for (const auto& c : cases) {
    FramePtr f = MakeFrame("yuv444p", 2, 1);
    f->color_range = c.frameRange;
    f->data[0][0] = 255, f->data[0][1] = 235;
    f->data[1][0] = f->data[1][1] = f->data[2][0] = f->data[2][1] = 128;
    ConversionParams params;
    params.fullRange = c.movieFull;
    const std::vector<uint8_t> rgb = Convert(*f, 24, params);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(rgb[size_t(i)], 255, 1) << c.name;
      EXPECT_NEAR(rgb[3 + size_t(i)], c.grey, 1) << c.name;
    }
  }
}

}  // namespace
}  // namespace mh::media
