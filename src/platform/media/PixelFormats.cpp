/*
 * Describes frame layouts from two sources. Lookups by code or by FFmpeg format scan one constant
 * table from the top, and row sizes are worked out from the entry found. The choice of a layout
 * for a decoded frame reads FFmpeg's descriptor of that format instead, and yields codes that have
 * a table entry marked as preferred; the two must be kept in step.
 */
#include "platform/media/PixelFormats.h"

#include <algorithm>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "platform/media/FourCC.h"
#include "platform/media/read/MovieReader.h"

namespace mh::media {
namespace {

// In the second column it means that a packer makes the layout, in the fourth that no packer input
// is needed.
constexpr AVPixelFormat N = AV_PIX_FMT_NONE;

// The last column marks the layouts the preference rule delivers: the ones an
// encoder may be asked to take directly.
// Minimal rows are rounded up to 16 bytes; 'v210' rows to whole 48-pixel
// blocks (128 bytes), the alignment 'v210' readers expect.
constexpr DeliveredFormat kFormats[] = {
    {FourCC("2vuy"), AV_PIX_FMT_UYVY422, Packer::None, N, false, 4, 2, 16, true},
    {FourCC("v210"), N, Packer::V210, AV_PIX_FMT_YUV422P10LE, false, 128, 48, 128, true},
    {FourCC("v216"), N, Packer::V216, AV_PIX_FMT_YUV422P16LE, false, 8, 2, 16, true},
    {FourCC("v308"), N, Packer::V308, AV_PIX_FMT_YUV444P, false, 3, 1, 16, true},
    {FourCC("v408"), N, Packer::V408, AV_PIX_FMT_YUVA444P, true, 4, 1, 16, true},
    {FourCC("v410"), N, Packer::V410, AV_PIX_FMT_YUV444P10LE, false, 4, 1, 16, true},
    {FourCC("BGRA"), AV_PIX_FMT_BGRA, Packer::None, N, false, 4, 1, 16, true},
    {FourCC("RGBA"), AV_PIX_FMT_RGBA, Packer::None, N, false, 4, 1, 16, false},
    {32, AV_PIX_FMT_ARGB, Packer::None, N, false, 4, 1, 16, false},
    {FourCC("ABGR"), AV_PIX_FMT_ABGR, Packer::None, N, false, 4, 1, 16, false},
    {24, AV_PIX_FMT_RGB24, Packer::None, N, false, 3, 1, 16, true},
    {FourCC("24BG"), AV_PIX_FMT_BGR24, Packer::None, N, false, 3, 1, 16, false},
    {FourCC("b48r"), AV_PIX_FMT_RGB48BE, Packer::None, N, false, 6, 1, 16, true},
    {FourCC("b64a"), N, Packer::B64a, AV_PIX_FMT_GBRAP16LE, true, 8, 1, 16, true},
    {FourCC("b16g"), AV_PIX_FMT_GRAY16BE, Packer::None, N, false, 2, 1, 16, true},
    {FourCC("b32a"), AV_PIX_FMT_YA16BE, Packer::None, N, false, 4, 1, 16, true},
};

}  // namespace

const DeliveredFormat* FindDeliveredFormat(uint32_t code) {
  for (const DeliveredFormat& f : kFormats)
    if (f.code == code) return &f;
  return nullptr;
}

uint32_t CodeForPixelFormat(AVPixelFormat format) {
  // Layouts made by a packer hold AV_PIX_FMT_NONE in this column, so without this test NONE would
  // match 'v210', the first of them.
  if (format == AV_PIX_FMT_NONE) return 0;
  for (const DeliveredFormat& f : kFormats)
    if (f.ffmpeg == format) return f.code;
  return 0;
}

AVPixelFormat PixelFormatForCode(uint32_t code) {
  const DeliveredFormat* f = FindDeliveredFormat(code);
  // NONE has two meanings here: the code is unknown, or its layout exists only through a packer.
  return f ? f->ffmpeg : AV_PIX_FMT_NONE;
}

AVPixelFormat SamplesOf(const DeliveredFormat& format) {
  if (format.ffmpeg != AV_PIX_FMT_NONE) return format.ffmpeg;
  return format.packer == Packer::V216 ? V216Planar(16) : format.planar;
}

std::span<const DeliveredFormat> DeliveredFormats() { return kFormats; }

bool IsJpegRange(AVPixelFormat format) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P: case AV_PIX_FMT_YUVJ422P: case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P: case AV_PIX_FMT_YUVJ411P:
      return true;
    default:
      return false;
  }
}

AVPixelFormat V216Planar(int bits) {
  // Picks the narrowest of four layouts that holds the codes: 8 bits go to the 10-bit one, 11 to
  // the 12-bit one, 16 to the last.
  if (bits <= 10) return AV_PIX_FMT_YUV422P10LE;
  if (bits <= 12) return AV_PIX_FMT_YUV422P12LE;
  if (bits <= 14) return AV_PIX_FMT_YUV422P14LE;
  return AV_PIX_FMT_YUV422P16LE;
}

int BitDepthOf(AVPixelFormat decoded) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(decoded);
  if (!d) return 0;
  if (d->flags & AV_PIX_FMT_FLAG_PAL) return 8;
  int depth = 0;
  // Components can differ: RGB565 has 5, 6 and 5 bits and counts as 6.
  for (int i = 0; i < d->nb_components; ++i) depth = std::max(depth, d->comp[i].depth);
  return depth;
}

uint32_t PreferredFormatFor(AVPixelFormat decoded) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(decoded);
  if (!d) return FourCC("2vuy");
  const bool alpha = (d->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
  const int depth = BitDepthOf(decoded);
  // Must precede the component count below: a palette format has a single component and would pass
  // for grey.
  if (d->flags & AV_PIX_FMT_FLAG_PAL) return FourCC("BGRA");
  if (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_BAYER)) {
    if (depth <= 8) return alpha ? FourCC("BGRA") : 24;
    return alpha ? FourCC("b64a") : FourCC("b48r");
  }
  // Grey goes out at 16 bits whatever its depth, as the table has no narrower grey layout.
  if (d->nb_components <= 2) return alpha ? FourCC("b32a") : FourCC("b16g");
  const bool full444 = d->log2_chroma_w == 0 && d->log2_chroma_h == 0;
  if (depth <= 8) {
    if (alpha) return FourCC("v408");
    return full444 ? FourCC("v308") : FourCC("2vuy");
  }
  if (alpha) return FourCC("b64a");
  // 'v410' holds ten bits per component, so 12-bit 4:4:4 moves up to 'b64a'.
  if (full444) return depth <= 10 ? FourCC("v410") : FourCC("b64a");
  return depth <= 10 ? FourCC("v210") : FourCC("v216");
}

int BytesPerRowFor(uint32_t pixelFormat, int width) {
  const DeliveredFormat* f = FindDeliveredFormat(pixelFormat);
  if (!f || width <= 0) return 0;
  // Rounds up twice, first to whole units and then to the row alignment. 'BGRA' at width 1001
  // takes 4004 bytes and becomes 4016; 'v210' at 1280 takes 27 blocks, 3456 bytes. The 64-bit
  // arithmetic lets a row too long for int be seen and answered with 0, as for an unknown format.
  const int64_t units = (int64_t(width) + f->unitPixels - 1) / f->unitPixels;
  const int64_t bytes = units * f->unitBytes;
  const int64_t aligned = (bytes + f->rowAlignment - 1) / f->rowAlignment * f->rowAlignment;
  return aligned > INT32_MAX ? 0 : static_cast<int>(aligned);
}

}  // namespace mh::media
