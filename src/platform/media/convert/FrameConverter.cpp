#include "platform/media/convert/FrameConverter.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "platform/media/FourCC.h"
#include "platform/media/read/MovieReader.h"
#include "platform/media/PixelFormats.h"
#include "platform/media/RowWorkers.h"
#include "platform/media/convert/Scaler.h"
#include "platform/media/convert/V210Simd.h"

namespace mh::media {
namespace {

// The packers read FFmpeg's little-endian planes with plain loads.
static_assert(std::endian::native == std::endian::little);

inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline void Put16LE(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void Put16BE(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

struct Planes {
  const uint8_t* data[4];
  int linesize[4];
  const uint8_t* Row(int plane, int y) const { return data[plane] + ptrdiff_t(y) * linesize[plane]; }
};

// Each packer writes every byte of a row once, padding included.
void PackV210Row(const Planes& s, int y, int width, uint8_t* out, int rowBytes) {
  const uint8_t* Y = s.Row(0, y);
  const uint8_t* U = s.Row(1, y);
  const uint8_t* V = s.Row(2, y);
  // Most of the row in vector registers, then the last groups here.
  int x = PackV210Vector(Y, U, V, width, out);
  uint8_t* p = out + x / 6 * 16;
  // Whole groups of six need no bounds checks.
  const int whole = width / 6 * 6;
  for (; x < whole; x += 6, p += 16) {
    uint16_t ys[6], us[3], vs[3];
    std::memcpy(ys, Y + 2 * x, sizeof ys);
    std::memcpy(us, U + x, sizeof us);  // chroma index x / 2, two bytes each
    std::memcpy(vs, V + x, sizeof vs);
    const uint32_t w[4] = {
        (us[0] & 0x3FFu) | (ys[0] & 0x3FFu) << 10 | (vs[0] & 0x3FFu) << 20,
        (ys[1] & 0x3FFu) | (us[1] & 0x3FFu) << 10 | (ys[2] & 0x3FFu) << 20,
        (vs[1] & 0x3FFu) | (ys[3] & 0x3FFu) << 10 | (us[2] & 0x3FFu) << 20,
        (ys[4] & 0x3FFu) | (vs[2] & 0x3FFu) << 10 | (ys[5] & 0x3FFu) << 20,
    };
    for (int i = 0; i < 4; ++i) Put32(p + 4 * i, w[i]);
  }
  if (x < width) {
    auto sample = [](const uint8_t* row, int i, int limit) -> uint32_t {
      return i < limit ? (Get16(row + 2 * i) & 0x3FFu) : 0u;
    };
    const int chromaWidth = (width + 1) / 2;
    const int c = x / 2;
    const uint32_t y0 = sample(Y, x, width), y1 = sample(Y, x + 1, width),
                   y2 = sample(Y, x + 2, width), y3 = sample(Y, x + 3, width),
                   y4 = sample(Y, x + 4, width), y5 = sample(Y, x + 5, width);
    const uint32_t u0 = sample(U, c, chromaWidth), u1 = sample(U, c + 1, chromaWidth),
                   u2 = sample(U, c + 2, chromaWidth);
    const uint32_t v0 = sample(V, c, chromaWidth), v1 = sample(V, c + 1, chromaWidth),
                   v2 = sample(V, c + 2, chromaWidth);
    Put32(p, u0 | (y0 << 10) | (v0 << 20));
    Put32(p + 4, y1 | (u1 << 10) | (y2 << 20));
    Put32(p + 8, v1 | (y3 << 10) | (u2 << 20));
    Put32(p + 12, y4 | (v2 << 10) | (y5 << 20));
    p += 16;
  }
  std::memset(p, 0, size_t(out + rowBytes - p));
}

void PackV216Row(const Planes& s, int y, int width, uint8_t* out, int rowBytes) {
  const uint8_t* Y = s.Row(0, y);
  const uint8_t* U = s.Row(1, y);
  const uint8_t* V = s.Row(2, y);
  uint8_t* p = out;
  for (int x = 0; x < width; x += 2, p += 8) {
    Put16LE(p, Get16(U + x));
    Put16LE(p + 2, Get16(Y + 2 * x));
    Put16LE(p + 4, Get16(V + x));
    Put16LE(p + 6, x + 1 < width ? Get16(Y + 2 * x + 2) : 0);
  }
  std::memset(p, 0, size_t(out + rowBytes - p));
}

void PackV308Row(const Planes& s, int y, int width, uint8_t* out, int rowBytes) {
  const uint8_t* Y = s.Row(0, y);
  const uint8_t* U = s.Row(1, y);
  const uint8_t* V = s.Row(2, y);
  uint8_t* p = out;
  for (int x = 0; x < width; ++x, p += 3) {
    p[0] = V[x];
    p[1] = Y[x];
    p[2] = U[x];
  }
  std::memset(p, 0, size_t(out + rowBytes - p));
}

void PackV408Row(const Planes& s, int y, int width, uint8_t* out, int rowBytes) {
  const uint8_t* Y = s.Row(0, y);
  const uint8_t* U = s.Row(1, y);
  const uint8_t* V = s.Row(2, y);
  const uint8_t* A = s.Row(3, y);
  uint8_t* p = out;
  for (int x = 0; x < width; ++x, p += 4) {
    p[0] = U[x];
    p[1] = Y[x];
    p[2] = V[x];
    p[3] = A[x];
  }
  std::memset(p, 0, size_t(out + rowBytes - p));
}

void PackV410Row(const Planes& s, int y, int width, uint8_t* out, int rowBytes) {
  const uint8_t* Y = s.Row(0, y);
  const uint8_t* U = s.Row(1, y);
  const uint8_t* V = s.Row(2, y);
  uint8_t* p = out;
  for (int x = 0; x < width; ++x, p += 4) {
    const uint32_t cb = Get16(U + 2 * x) & 0x3FFu, luma = Get16(Y + 2 * x) & 0x3FFu,
                   cr = Get16(V + 2 * x) & 0x3FFu;
    Put32(p, (cb << 2) | (luma << 12) | (cr << 22));
  }
  std::memset(p, 0, size_t(out + rowBytes - p));
}

// From planar G, B, R, A (16-bit little-endian) to big-endian A, R, G, B.
void PackB64aRow(const Planes& s, int y, int width, uint8_t* out, int rowBytes) {
  const uint8_t* G = s.Row(0, y);
  const uint8_t* B = s.Row(1, y);
  const uint8_t* R = s.Row(2, y);
  const uint8_t* A = s.Row(3, y);
  uint8_t* p = out;
  for (int x = 0; x < width; ++x, p += 8) {
    Put16BE(p, Get16(A + 2 * x));
    Put16BE(p + 2, Get16(R + 2 * x));
    Put16BE(p + 4, Get16(G + 2 * x));
    Put16BE(p + 6, Get16(B + 2 * x));
  }
  std::memset(p, 0, size_t(out + rowBytes - p));
}

using RowPacker = void (*)(const Planes&, int, int, uint8_t*, int);

RowPacker PackerFor(Packer p) {
  switch (p) {
    case Packer::V210: return PackV210Row;
    case Packer::V216: return PackV216Row;
    case Packer::V308: return PackV308Row;
    case Packer::V408: return PackV408Row;
    case Packer::V410: return PackV410Row;
    case Packer::B64a: return PackB64aRow;
    case Packer::None: break;
  }
  return nullptr;
}

// True when the packer can read `have`'s planes as if they were `want`'s:
// same plane order, depth, chroma structure and byte order; extra alpha is
// ignored unless the packer reads it.
bool ReadableAs(AVPixelFormat have, AVPixelFormat want, bool needAlpha) {
  if (have == want) return true;
  const AVPixFmtDescriptor* h = av_pix_fmt_desc_get(have);
  const AVPixFmtDescriptor* w = av_pix_fmt_desc_get(want);
  if (!h || !w || needAlpha) return false;
  constexpr uint64_t kLayout = AV_PIX_FMT_FLAG_PLANAR | AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_RGB |
                               AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                               AV_PIX_FMT_FLAG_FLOAT;
  if ((h->flags & kLayout) != (w->flags & kLayout) || !(h->flags & AV_PIX_FMT_FLAG_PLANAR))
    return false;
  if (h->log2_chroma_w != w->log2_chroma_w || h->log2_chroma_h != w->log2_chroma_h) return false;
  if (h->nb_components < w->nb_components) return false;
  for (int i = 0; i < w->nb_components; ++i) {
    const AVComponentDescriptor &a = h->comp[i], &b = w->comp[i];
    if (a.plane != b.plane || a.step != b.step || a.offset != b.offset || a.shift != b.shift ||
        a.depth != b.depth)
      return false;
  }
  return true;
}

// The frame's own range where it states one, otherwise the movie's.
bool IsFullRange(const AVFrame& frame, const ConversionParams& params) {
  if (frame.color_range == AVCOL_RANGE_UNSPECIFIED) return params.fullRange;
  return frame.color_range == AVCOL_RANGE_JPEG;
}

// Full-range codes to video-range codes of `bits` bits, exactly as Rec. ITU-T
// H.273 defines both from the same signal: Y' = 219 E + 16 and C = 224 E + 128,
// times 2^(bits - 8), against Y' = (2^bits - 1) E and C = (2^bits - 1) E +
// 2^(bits - 1); rounded to the nearest code (8 bits: luma 0..255 to 16..235,
// chroma 0..255 to 16..240).
std::vector<uint16_t> VideoRangeTable(int bits, bool chroma) {
  const int64_t top = (int64_t{1} << bits) - 1;
  const int64_t unit = int64_t{1} << (bits - 8);
  std::vector<uint16_t> table(size_t(top) + 1);
  for (int64_t code = 0; code <= top; ++code) {
    const int64_t scale = chroma ? 224 : 219;
    const int64_t signal = chroma ? code - (top + 1) / 2 : code;  // E times top
    const int64_t offset = (chroma ? 128 : 16) * unit;
    // offset + signal * scale * unit / top, rounded half away from zero.
    const int64_t num = signal * scale * unit;
    const int64_t q = num >= 0 ? (2 * num + top) / (2 * top) : -((-2 * num + top) / (2 * top));
    table[size_t(code)] = static_cast<uint16_t>(offset + q);
  }
  return table;
}

// Between Y'CbCr layouts swscale's unscaled converters move the codes as they
// are (chroma repeated where the target has more); the accurate-rounding flags
// would force its slow generic path for no gain. Towards RGB, full chroma
// interpolation and accurate rounding buy visibly better colour.
int ScaleFlags(bool toYCbCr) {
  return toYCbCr ? SWS_BICUBIC : SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_BITEXACT;
}

}  // namespace

ConversionParams ConversionFor(const MovieInfo& info) {
  ConversionParams p;
  if (info.hasColor)
    p.matrix = info.colorMatrix == 5 ? 6 : info.colorMatrix;
  else
    p.matrix = (info.width < 720 || info.height < 480) ? 6 : 1;
  p.fullRange = info.fullRange;
  const int sgbt = info.significantBits;
  if (sgbt == 10 || sgbt == 12 || sgbt == 14 || sgbt == 16) {
    p.v216Bits = sgbt;
  } else {
    p.v216Bits = 16;
    for (int bits : {10, 12, 14, 16})
      if (info.sourceBitDepth <= bits) {
        p.v216Bits = bits;
        break;
      }
  }
  return p;
}

int FrameConverter::Scale(const AVFrame& frame, AVPixelFormat target,
                          const ConversionParams& params, uint8_t* const data[4],
                          const int linesize[4], const BandDone& bandDone, bool* bandsDone) {
  if (bandsDone) *bandsDone = false;
  bool srcFull = IsFullRange(frame, params);
  const AVPixelFormat src = WithoutJpegRange(static_cast<AVPixelFormat>(frame.format), &srcFull);
  const AVPixFmtDescriptor* sd = av_pix_fmt_desc_get(src);
  const AVPixFmtDescriptor* td = av_pix_fmt_desc_get(target);
  if (!sd || !td) return AVERROR(EINVAL);
  const bool srcYuv = IsYCbCr(sd);
  const bool dstYuv = IsYCbCr(td);
  if (!srcYuv) srcFull = true;  // RGB, grey and palettes are full range
  // Y'CbCr to Y'CbCr keeps the codes; RGB to Y'CbCr gives video range.
  const bool dstFull = dstYuv ? (srcYuv ? srcFull : false) : true;

  auto scale = [&](CachedScaler& scaler, int top, int rows) -> bool {
    SwsContext* sws = scaler.Get({frame.width, rows, src, target, ScaleFlags(dstYuv), srcFull,
                                  dstFull, params.matrix});
    if (!sws) return false;
    const uint8_t* in[4] = {};
    uint8_t* out[4] = {};
    for (int i = 0; i < 4; ++i) {
      const int shift = (i == 1 || i == 2) ? sd->log2_chroma_h : 0;
      if (frame.data[i]) in[i] = frame.data[i] + ptrdiff_t(top >> shift) * frame.linesize[i];
      const int outShift = (i == 1 || i == 2) ? td->log2_chroma_h : 0;
      if (data[i]) out[i] = data[i] + ptrdiff_t(top >> outShift) * linesize[i];
    }
    return sws_scale(sws, in, frame.linesize, 0, rows, out, linesize) == rows;
  };

  // Between Y'CbCr layouts of the same size and the same vertical chroma
  // structure every output row depends on its own source rows only, and so
  // it does from Y'CbCr with chroma on every row into RGB deeper than 8 bits
  // (only 8-bit RGB is dithered, and its dither runs across rows): horizontal
  // bands convert independently, each on its own thread with its own context,
  // to the same bytes. Other conversions filter across rows and run whole.
  RowWorkers& workers = RowWorkers::Shared();
  const int align = 1 << std::max(sd->log2_chroma_h, td->log2_chroma_h);
  const int groups = frame.height / align;
  const bool rowwise =
      (srcYuv && dstYuv && sd->log2_chroma_h == td->log2_chroma_h) ||
      (srcYuv && !dstYuv && sd->log2_chroma_h == 0 && (td->flags & AV_PIX_FMT_FLAG_RGB) &&
       td->comp[0].depth > 8);
  if (!rowwise || groups < static_cast<int>(workers.parts()) * 8 || frame.height % align != 0 ||
      (sd->flags & AV_PIX_FMT_FLAG_PAL))
    return scale(whole_, 0, frame.height) ? 0 : AVERROR(EINVAL);
  if (bands_.size() < workers.parts()) bands_.resize(workers.parts());
  std::atomic<bool> ok{true};
  workers.Run(groups, [&](unsigned part, int begin, int end) {
    if (!scale(bands_[part], begin * align, (end - begin) * align)) {
      ok = false;
      return;
    }
    if (bandDone) bandDone(begin * align, (end - begin) * align);
  });
  if (bandsDone) *bandsDone = static_cast<bool>(bandDone);
  return ok ? 0 : AVERROR(EINVAL);
}

namespace {

constexpr uint32_t kTwoVuy = FourCC("2vuy");

// 8-bit planar 4:2:0 and 4:2:2 (what most decoders give) to '2vuy': every
// row takes the chroma row its picture row was coded with, repeated for
// 4:2:0, so the decoder's chroma samples arrive as they are, with no vertical
// filtering (swscale would interpolate them, on one thread). False for any
// other source.
bool PackTwoVuyFromPlanar(const AVFrame& frame, uint8_t* dst, int bytesPerRow) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  if (!d || d->nb_components != 3 || !(d->flags & AV_PIX_FMT_FLAG_PLANAR) ||
      (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_PAL)) ||
      d->comp[0].depth != 8 || d->comp[0].plane != 0 || d->comp[1].plane != 1 ||
      d->comp[2].plane != 2 || d->log2_chroma_w != 1 || d->log2_chroma_h > 1)
    return false;
  const int width = frame.width;
  const int shift = d->log2_chroma_h;
  RowWorkers::Shared().Run(frame.height, [&](unsigned, int begin, int end) {
    for (int y = begin; y < end; ++y) {
      const uint8_t* Y = frame.data[0] + ptrdiff_t(y) * frame.linesize[0];
      const uint8_t* U = frame.data[1] + ptrdiff_t(y >> shift) * frame.linesize[1];
      const uint8_t* V = frame.data[2] + ptrdiff_t(y >> shift) * frame.linesize[2];
      uint8_t* out = dst + ptrdiff_t(y) * bytesPerRow;
      int x = 0;
      for (; x + 1 < width; x += 2, out += 4) {
        out[0] = U[x / 2];
        out[1] = Y[x];
        out[2] = V[x / 2];
        out[3] = Y[x + 1];
      }
      if (x < width) {  // odd width: the pair's second luma is absent
        out[0] = U[x / 2];
        out[1] = Y[x];
        out[2] = V[x / 2];
        out[3] = 0;
        out += 4;
      }
      std::memset(out, 0, size_t(dst + ptrdiff_t(y) * bytesPerRow + bytesPerRow - out));
    }
  });
  return true;
}

}  // namespace

int FrameConverter::VideoRange(const AVFrame& frame) {
  bool ignored = false;
  const AVPixelFormat format = WithoutJpegRange(static_cast<AVPixelFormat>(frame.format), &ignored);
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  constexpr uint64_t kUnmappable =
      AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_FLOAT;
  if (!d || (d->flags & kUnmappable)) return AVERROR(ENOSYS);
  if (const int status = ReserveFrame(ranged_, frame.width, frame.height, format); status < 0)
    return status;
  // yuvj and yuv layouts of the same chroma structure are laid out alike.
  // Planar layouts keep each component's samples apart, so the map below
  // writes them from the source straight into the copy; only alpha is copied
  // as it is. Packed layouts are copied whole and mapped in place.
  const bool planar = (d->flags & AV_PIX_FMT_FLAG_PLANAR) != 0;
  if (!planar) {
    av_image_copy(ranged_->data, ranged_->linesize, const_cast<const uint8_t**>(frame.data),
                  frame.linesize, format, frame.width, frame.height);
  } else if (d->nb_components == 4) {
    const int plane = d->comp[3].plane;
    av_image_copy_plane(ranged_->data[plane], ranged_->linesize[plane], frame.data[plane],
                        frame.linesize[plane], av_image_get_linesize(format, frame.width, plane),
                        frame.height);
  }
  ranged_->color_range = AVCOL_RANGE_MPEG;
  for (int c = 0; c < 3; ++c) {
    const AVComponentDescriptor& comp = d->comp[c];
    const bool chroma = c > 0;
    std::vector<uint16_t>& table = rangeTables_[chroma];
    if (table.size() != (size_t{1} << comp.depth)) table = VideoRangeTable(comp.depth, chroma);
    const int width = chroma ? AV_CEIL_RSHIFT(frame.width, d->log2_chroma_w) : frame.width;
    const int height = chroma ? AV_CEIL_RSHIFT(frame.height, d->log2_chroma_h) : frame.height;
    const bool words = comp.depth + comp.shift > 8;
    const bool bigEndian = (d->flags & AV_PIX_FMT_FLAG_BE) != 0;
    const uint32_t mask = ((1u << comp.depth) - 1) << comp.shift;
    uint8_t* const base = ranged_->data[comp.plane] + comp.offset;
    const int linesize = ranged_->linesize[comp.plane];
    const uint8_t* const from = planar ? frame.data[comp.plane] + comp.offset : base;
    const int fromLinesize = planar ? frame.linesize[comp.plane] : linesize;
    RowWorkers::Shared().Run(height, [&](unsigned, int begin, int end) {
      for (int y = begin; y < end; ++y) {
        uint8_t* p = base + ptrdiff_t(y) * linesize;
        const uint8_t* q = from + ptrdiff_t(y) * fromLinesize;
        for (int x = 0; x < width; ++x, p += comp.step, q += comp.step) {
          if (!words) {
            *p = static_cast<uint8_t>(table[*q & (mask >> comp.shift)]);
            continue;
          }
          uint32_t v = bigEndian ? uint32_t(q[0] << 8 | q[1]) : uint32_t(q[0] | q[1] << 8);
          v = (v & ~mask) | (uint32_t(table[(v & mask) >> comp.shift]) << comp.shift);
          if (bigEndian) Put16BE(p, uint16_t(v));
          else Put16LE(p, uint16_t(v));
        }
      }
    });
  }
  return 0;
}

int FrameConverter::Convert(const AVFrame& frame, uint32_t format, const ConversionParams& params,
                            uint8_t* dst, int bytesPerRow) {
  const DeliveredFormat* f = FindDeliveredFormat(format);
  if (!f || !dst || frame.width <= 0 || frame.height <= 0) return AVERROR(EINVAL);
  // The Y'CbCr layouts are video range: full-range codes are scaled into it
  // first (RGB and grey are decoded from full range by swscale).
  const AVPixelFormat layout = f->ffmpeg != AV_PIX_FMT_NONE ? f->ffmpeg : f->planar;
  if (IsYCbCr(av_pix_fmt_desc_get(layout)) &&
      IsYCbCr(av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format)))) {
    bool full = IsFullRange(frame, params);
    WithoutJpegRange(static_cast<AVPixelFormat>(frame.format), &full);
    if (full) {
      if (const int status = VideoRange(frame); status < 0) return status;
      return ConvertCodes(*ranged_, *f, params, dst, bytesPerRow);
    }
  }
  return ConvertCodes(frame, *f, params, dst, bytesPerRow);
}

int FrameConverter::ConvertCodes(const AVFrame& frame, const DeliveredFormat& delivered,
                                 const ConversionParams& params, uint8_t* dst, int bytesPerRow) {
  const DeliveredFormat* f = &delivered;
  const uint32_t format = f->code;
  if (bytesPerRow < BytesPerRowFor(format, frame.width)) return AVERROR(EINVAL);
  const int width = frame.width;
  const int height = frame.height;

  if (format == kTwoVuy && PackTwoVuyFromPlanar(frame, dst, bytesPerRow)) return 0;

  if (f->packer == Packer::None) {
    const int used = av_image_get_linesize(f->ffmpeg, width, 0);
    if (used <= 0) return AVERROR(EINVAL);
    // The same layout in and out is a copy of each row's bytes. swscale's copy
    // takes width × bits per pixel of a row, which leaves out the last pair's
    // Cr (and second luma) of a 4:2:2 packed row of odd width.
    if (frame.format == f->ffmpeg && !(av_pix_fmt_desc_get(f->ffmpeg)->flags & AV_PIX_FMT_FLAG_PLANAR)) {
      RowWorkers::Shared().Run(height, [&](unsigned, int begin, int end) {
        for (int y = begin; y < end; ++y) {
          uint8_t* row = dst + ptrdiff_t(y) * bytesPerRow;
          std::memcpy(row, frame.data[0] + ptrdiff_t(y) * frame.linesize[0], size_t(used));
          std::memset(row + used, 0, size_t(bytesPerRow - used));
        }
      });
      return 0;
    }
    // Straight into the caller's rows: what swscale stores past a row's end
    // lands in the next row before that row is written, and past the last
    // row in the buffer's tail slack.
    uint8_t* data[4] = {dst, nullptr, nullptr, nullptr};
    int linesize[4] = {bytesPerRow, 0, 0, 0};
    if (const int status = Scale(frame, f->ffmpeg, params, data, linesize); status < 0)
      return status;
    if (bytesPerRow > used)
      for (int y = 0; y < height; ++y)
        std::memset(dst + ptrdiff_t(y) * bytesPerRow + used, 0, size_t(bytesPerRow - used));
    return 0;
  }

  const AVPixelFormat planar = f->packer == Packer::V216 ? V216Planar(params.v216Bits) : f->planar;
  Planes planes{};
  const RowPacker pack = PackerFor(f->packer);
  // The callbacks below hold this by one reference, which std::function keeps
  // without allocating.
  const auto packRows = [&](int begin, int end) {
    for (int y = begin; y < end; ++y)
      pack(planes, y, width, dst + ptrdiff_t(y) * bytesPerRow, bytesPerRow);
  };
  if (ReadableAs(static_cast<AVPixelFormat>(frame.format), planar, f->packerUsesAlpha)) {
    for (int i = 0; i < 4; ++i) {
      planes.data[i] = frame.data[i];
      planes.linesize[i] = frame.linesize[i];
    }
  } else {
    if (const int status = ReserveFrame(planar_, width, height, planar); status < 0) return status;
    for (int i = 0; i < 4; ++i) {
      planes.data[i] = planar_->data[i];
      planes.linesize[i] = planar_->linesize[i];
    }
    // A banded conversion packs each band right after converting it, while
    // its planar rows are still in the cache.
    bool packed = false;
    const BandDone packBand = [&packRows](int top, int rows) { packRows(top, top + rows); };
    if (const int status =
            Scale(frame, planar, params, planar_->data, planar_->linesize, packBand, &packed);
        status < 0)
      return status;
    if (packed) return 0;
  }
  RowWorkers::Shared().Run(height,
                           [&packRows](unsigned, int begin, int end) { packRows(begin, end); });
  return 0;
}

}  // namespace mh::media
