// Turning pictures upright: the orientation a display matrix gives, and every
// sample of every plane landing where the turn puts it, for the layouts
// decoders give (planar with each subsampling, semi-planar, packed whole
// pixels, packed pairs that share chroma).

#include <gtest/gtest.h>

#include <string>

#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "platform/media/convert/Orientation.h"

namespace mh::media {
namespace {

// Matrices as movies store them (x' = a x + c y + tx, y' = b x + d y + ty in
// 16.16): a phone held upright stores a = 0, b = 1, c = -1, d = 0, which
// players show turned a quarter clockwise.
TEST(OrientationOfMatrix, QuarterTurnsAndMirrors) {
  constexpr int32_t k1 = 0x10000;
  struct Case {
    int32_t a, b, c, d;
    Orientation want;
  };
  const Case cases[] = {
      {k1, 0, 0, k1, {0, false}},   {0, k1, -k1, 0, {90, false}},  {-k1, 0, 0, -k1, {180, false}},
      {0, -k1, k1, 0, {270, false}}, {-k1, 0, 0, k1, {0, true}},   {0, -k1, -k1, 0, {90, true}},
      {k1, 0, 0, -k1, {180, true}}, {0, k1, k1, 0, {270, true}},
      // Nearly a quarter turn (a matrix written with rounding): the nearest one.
      {1143, k1 - 10, -(k1 - 10), 1143, {90, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b) + " " + std::to_string(c.c) + " " +
                 std::to_string(c.d));
    const int32_t m[9] = {c.a, c.b, 0, c.c, c.d, 0, 0, 0, 1 << 30};
    EXPECT_EQ(OrientationOfMatrix(m), c.want);
  }
  EXPECT_EQ(OrientationOfMatrix(nullptr), Orientation{});
  const int32_t zero[9] = {};
  EXPECT_EQ(OrientationOfMatrix(zero), Orientation{});
}

// Where a sample of the upright picture comes from, by the definition: the
// stored picture mirrored left to right when asked, then turned clockwise.
void SourceOf(Orientation o, int x, int y, int width, int height, int* sx, int* sy) {
  int w = width, h = height;
  // Undo the turn: upright (x, y) of a picture turned clockwise by 90 came from
  // (y, h - 1 - x) of the unturned one.
  int ux = x, uy = y;
  switch (o.rotation) {
    case 90: ux = y, uy = h - 1 - x; break;
    case 180: ux = w - 1 - x, uy = h - 1 - y; break;
    case 270: ux = w - 1 - y, uy = x; break;
    default: break;
  }
  *sx = o.flip ? w - 1 - ux : ux;
  *sy = uy;
}

FramePtr Frame(AVPixelFormat format, int width, int height) {
  FramePtr f(av_frame_alloc());
  f->format = format;
  f->width = width;
  f->height = height;
  EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
  return f;
}

// A value for every byte of a plane that names its place.
uint8_t Mark(int plane, int x, int y, int byte) {
  return uint8_t(plane * 61 + x * 7 + y * 13 + (x * y) / 5 + byte * 3 + 1);
}

TEST(FrameTurner, EverySampleLandsWhereTheTurnPutsIt) {
  const AVPixelFormat formats[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV422P10LE,
                                   AV_PIX_FMT_YUV444P, AV_PIX_FMT_NV12,    AV_PIX_FMT_RGB24,
                                   AV_PIX_FMT_BGRA,    AV_PIX_FMT_RGB48BE, AV_PIX_FMT_GRAY16LE,
                                   AV_PIX_FMT_YUVA420P};
  const Orientation orientations[] = {{90, false}, {180, false}, {270, false}, {0, true},
                                      {90, true},  {180, true},  {270, true}};
  // Small, and large enough for whole blocks of the vector path with edges left over.
  const int sizes[][2] = {{6, 4}, {38, 70}};
  for (const auto& size : sizes)
  for (AVPixelFormat format : formats) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    for (Orientation o : orientations) {
      SCOPED_TRACE(std::string(d->name) + " turned " + std::to_string(o.rotation) +
                   (o.flip ? " mirrored" : "") + " " + std::to_string(size[0]) + "x" +
                   std::to_string(size[1]));
      const int width = size[0], height = size[1];
      FramePtr in = Frame(format, width, height);
      int sampleBytes[4] = {};
      for (int i = 0; i < d->nb_components; ++i)
        sampleBytes[d->comp[i].plane] = std::max(sampleBytes[d->comp[i].plane], d->comp[i].step);
      const int planes = av_pix_fmt_count_planes(format);
      auto planeSize = [&](int p, int w, int h, int* pw, int* ph, const AVPixFmtDescriptor* pd) {
        const bool chroma = p == 1 || p == 2;
        *pw = chroma ? AV_CEIL_RSHIFT(w, pd->log2_chroma_w) : w;
        *ph = chroma ? AV_CEIL_RSHIFT(h, pd->log2_chroma_h) : h;
      };
      for (int p = 0; p < planes; ++p) {
        int pw, ph;
        planeSize(p, width, height, &pw, &ph, d);
        for (int y = 0; y < ph; ++y)
          for (int x = 0; x < pw; ++x)
            for (int b = 0; b < sampleBytes[p]; ++b)
              in->data[p][y * in->linesize[p] + x * sampleBytes[p] + b] = Mark(p, x, y, b);
      }
      FrameTurner turner;
      const AVFrame* out = nullptr;
      ASSERT_EQ(turner.Turn(*in, o, &out), 0);
      ASSERT_NE(out, in.get());
      const int ow = o.SwapsSides() ? height : width, oh = o.SwapsSides() ? width : height;
      ASSERT_EQ(out->width, ow);
      ASSERT_EQ(out->height, oh);
      const AVPixFmtDescriptor* od = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(out->format));
      // A quarter turn exchanges the chroma subsampling of the two directions.
      EXPECT_EQ(od->log2_chroma_w, o.SwapsSides() ? d->log2_chroma_h : d->log2_chroma_w);
      for (int p = 0; p < planes; ++p) {
        int pw, ph, sw, sh;
        planeSize(p, ow, oh, &pw, &ph, od);
        planeSize(p, width, height, &sw, &sh, d);
        for (int y = 0; y < ph; ++y)
          for (int x = 0; x < pw; ++x) {
            int sx, sy;
            SourceOf(o, x, y, sw, sh, &sx, &sy);
            for (int b = 0; b < sampleBytes[p]; ++b)
              ASSERT_EQ(out->data[p][y * out->linesize[p] + x * sampleBytes[p] + b], Mark(p, sx, sy, b))
                  << "plane " << p << " at " << x << "," << y;
          }
      }
    }
  }
}

// '2vuy' decoded as it is stored shares chroma between two pixels: it is
// unpacked into 4:2:2 planes (every sample kept) and those are turned.
TEST(FrameTurner, PackedPairsAreUnpackedWithEverySampleKept) {
  const int width = 4, height = 2;
  FramePtr in = Frame(AV_PIX_FMT_UYVY422, width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width * 2; ++x) in->data[0][y * in->linesize[0] + x] = uint8_t(16 + 10 * y + x);
  FrameTurner turner;
  const AVFrame* out = nullptr;
  ASSERT_EQ(turner.Turn(*in, Orientation{90, false}, &out), 0);
  ASSERT_EQ(out->format, AV_PIX_FMT_YUV440P);
  ASSERT_EQ(out->width, height);
  ASSERT_EQ(out->height, width);
  for (int y = 0; y < width; ++y)
    for (int x = 0; x < height; ++x) {
      // Upright (x, y) is stored pixel (y, height - 1 - x).
      const int sx = y, sy = height - 1 - x;
      EXPECT_EQ(out->data[0][y * out->linesize[0] + x], 16 + 10 * sy + 2 * sx + 1);
    }
  for (int y = 0; y < width / 2; ++y)
    for (int x = 0; x < height; ++x) {
      const int sx = y, sy = height - 1 - x;  // in chroma samples
      EXPECT_EQ(out->data[1][y * out->linesize[1] + x], 16 + 10 * sy + 4 * sx);
      EXPECT_EQ(out->data[2][y * out->linesize[2] + x], 16 + 10 * sy + 4 * sx + 2);
    }
}

// A turned 4:2:0 picture says where its chroma now sits, so the converter
// interpolates between the right rows: a quarter turn makes the columns' siting
// the rows', a half turn or a mirror counts from the other end; fields do not
// survive a quarter turn.
TEST(FrameTurner, ChromaSitingAndFieldsFollowTheTurn) {
  const struct {
    int rotation;
    bool flip;
    AVChromaLocation in, out;
  } cases[] = {
      {90, false, AVCHROMA_LOC_LEFT, AVCHROMA_LOC_TOP},
      {270, false, AVCHROMA_LOC_LEFT, AVCHROMA_LOC_BOTTOM},
      {180, false, AVCHROMA_LOC_TOPLEFT, AVCHROMA_LOC_BOTTOMLEFT},
      {180, false, AVCHROMA_LOC_UNSPECIFIED, AVCHROMA_LOC_LEFT},
      {0, true, AVCHROMA_LOC_TOPLEFT, AVCHROMA_LOC_TOPLEFT},
      // Co-sited with the right column of a pair: no location names that
      // side, and left is co-sited too.
      {90, false, AVCHROMA_LOC_TOPLEFT, AVCHROMA_LOC_TOPLEFT},
      {90, true, AVCHROMA_LOC_TOPLEFT, AVCHROMA_LOC_BOTTOMLEFT},
      {270, false, AVCHROMA_LOC_CENTER, AVCHROMA_LOC_CENTER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rotation) + (c.flip ? " mirrored" : ""));
    FramePtr in = Frame(AV_PIX_FMT_YUV420P, 8, 4);
    in->chroma_location = c.in;
    in->interlaced_frame = 1;
    FrameTurner turner;
    const AVFrame* out = nullptr;
    ASSERT_EQ(turner.Turn(*in, Orientation{c.rotation, c.flip}, &out), 0);
    EXPECT_EQ(out->chroma_location, c.out);
    EXPECT_EQ(out->interlaced_frame, c.rotation % 180 ? 0 : 1);
  }
}

TEST(FrameTurner, AnUprightMovieIsNotCopied) {
  FramePtr in = Frame(AV_PIX_FMT_YUV420P, 4, 4);
  FrameTurner turner;
  const AVFrame* out = nullptr;
  ASSERT_EQ(turner.Turn(*in, Orientation{}, &out), 0);
  EXPECT_EQ(out, in.get());
}

}  // namespace
}  // namespace mh::media
