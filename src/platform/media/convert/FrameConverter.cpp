#include "platform/media/convert/FrameConverter.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <optional>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "platform/media/FourCC.h"
#include "platform/media/read/MovieReader.h"
#include "platform/media/PixelFormats.h"
#include "platform/media/RowWorkers.h"
#include "platform/media/convert/B64aKernel.h"
#include "platform/media/convert/ChromaRows.h"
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
  p.chromaLocation = info.chromaLocation;
  p.fields = info.fieldCount == 2;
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

// Planar 4:2:0 with each component in its own plane, in bytes or native
// 16-bit words: the layouts whose chroma rows we interpolate ourselves.
bool IsPlanar420(const AVPixFmtDescriptor* d) {
  constexpr uint64_t kOther = AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_PAL |
                              AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_BITSTREAM |
                              AV_PIX_FMT_FLAG_HWACCEL;
  if (!d || !(d->flags & AV_PIX_FMT_FLAG_PLANAR) || (d->flags & kOther) || d->nb_components < 3 ||
      d->log2_chroma_w != 1 || d->log2_chroma_h != 1)
    return false;
  for (int c = 0; c < d->nb_components; ++c) {
    const AVComponentDescriptor& comp = d->comp[c];
    if (comp.plane != c || comp.shift != 0 || comp.offset != 0 ||
        comp.step != (comp.depth > 8 ? 2 : 1) || comp.depth > 16)
      return false;
  }
  return true;
}

// The layout of `d` with chroma on every row, or NONE.
AVPixelFormat WithChromaOnEveryRow(const AVPixFmtDescriptor* d) {
  for (const AVPixFmtDescriptor* c = av_pix_fmt_desc_next(nullptr); c; c = av_pix_fmt_desc_next(c)) {
    if (c->log2_chroma_h != 0 || c->log2_chroma_w != d->log2_chroma_w || c->flags != d->flags ||
        c->nb_components != d->nb_components)
      continue;
    bool same = true;
    for (int i = 0; i < d->nb_components; ++i) {
      const AVComponentDescriptor &a = c->comp[i], &b = d->comp[i];
      same = same && a.plane == b.plane && a.step == b.step && a.offset == b.offset &&
             a.shift == b.shift && a.depth == b.depth;
    }
    if (same) return av_pix_fmt_desc_get_id(c);
  }
  return AV_PIX_FMT_NONE;
}

// Whether a delivered layout has chroma at all (grey has none).
bool CarriesChroma(const DeliveredFormat& f) {
  const AVPixFmtDescriptor* d =
      av_pix_fmt_desc_get(f.ffmpeg != AV_PIX_FMT_NONE ? f.ffmpeg : f.planar);
  return d && d->nb_components >= 3;
}

// Vertical chroma position of FFmpeg's chroma locations, in 1/256 of a row
// below the first luma row; an unspecified location is MPEG-2's (left).
int VerticalChromaPosition(int location) {
  switch (location) {
    case AVCHROMA_LOC_TOPLEFT:
    case AVCHROMA_LOC_TOP: return 0;
    case AVCHROMA_LOC_BOTTOMLEFT:
    case AVCHROMA_LOC_BOTTOM: return 256;
    default: return 128;
  }
}

// Where each row of the 4:2:0 `frame` takes its chroma from: the frame's own
// chroma location and field structure, else the movie's.
std::vector<ChromaRowSource> ChromaPlan(const AVFrame& frame, const ConversionParams& params) {
  const int location = frame.chroma_location != AVCHROMA_LOC_UNSPECIFIED
                           ? static_cast<int>(frame.chroma_location)
                           : params.chromaLocation;
  return ChromaRowsFor(frame.height, AV_CEIL_RSHIFT(frame.height, 1),
                       VerticalChromaPosition(location), frame.interlaced_frame || params.fields);
}

// The leading pixels of a '2vuy' row, 32 at a time, from its luma and
// chroma rows; returns how many it wrote (a multiple of 32).
int InterleaveTwoVuy(const uint8_t* Y, const uint8_t* U, const uint8_t* V, int width, uint8_t* out) {
  int x = 0;
#ifdef __SSE2__
  for (; x + 32 <= width; x += 32, out += 64) {
    const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(U + x / 2));
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(V + x / 2));
    const __m128i y0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Y + x));
    const __m128i y1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Y + x + 16));
    const __m128i uvLow = _mm_unpacklo_epi8(u, v), uvHigh = _mm_unpackhi_epi8(u, v);
    __m128i* o = reinterpret_cast<__m128i*>(out);
    _mm_storeu_si128(o, _mm_unpacklo_epi8(uvLow, y0));
    _mm_storeu_si128(o + 1, _mm_unpackhi_epi8(uvLow, y0));
    _mm_storeu_si128(o + 2, _mm_unpacklo_epi8(uvHigh, y1));
    _mm_storeu_si128(o + 3, _mm_unpackhi_epi8(uvHigh, y1));
  }
#endif
  return x;
}

// 8-bit planar 4:2:0 and 4:2:2 (what most decoders give) to '2vuy' in one
// pass over the rows (swscale would take the whole frame on one thread):
// 4:2:2 chroma arrives as the decoder gave it; 4:2:0 chroma is interpolated
// between the rows ChromaPlan names, into `scratch` (two chroma rows for each
// row worker). False for any other source.
bool PackTwoVuyFromPlanar(const AVFrame& frame, const ConversionParams& params,
                          std::vector<uint8_t>& scratch, uint8_t* dst, int bytesPerRow) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  if (!d || d->nb_components != 3 || !(d->flags & AV_PIX_FMT_FLAG_PLANAR) ||
      (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_PAL)) ||
      d->comp[0].depth != 8 || d->comp[0].plane != 0 || d->comp[1].plane != 1 ||
      d->comp[2].plane != 2 || d->log2_chroma_w != 1 || d->log2_chroma_h > 1)
    return false;
  const int width = frame.width;
  const int chromaWidth = (width + 1) / 2;
  const bool interpolate = d->log2_chroma_h == 1;
  std::vector<ChromaRowSource> rows;
  RowWorkers& workers = RowWorkers::Shared();
  const size_t stride = (size_t(chromaWidth) + 63) / 64 * 64;
  if (interpolate) {
    rows = ChromaPlan(frame, params);
    if (scratch.size() < 2 * stride * workers.parts()) scratch.resize(2 * stride * workers.parts());
  }
  workers.Run(frame.height, [&](unsigned part, int begin, int end) {
    uint8_t* blendU = interpolate ? scratch.data() + 2 * stride * part : nullptr;
    uint8_t* blendV = interpolate ? blendU + stride : nullptr;
    for (int y = begin; y < end; ++y) {
      const uint8_t* Y = frame.data[0] + ptrdiff_t(y) * frame.linesize[0];
      const uint8_t* U = frame.data[1] + ptrdiff_t(y) * frame.linesize[1];
      const uint8_t* V = frame.data[2] + ptrdiff_t(y) * frame.linesize[2];
      if (interpolate) {
        const ChromaRowSource& r = rows[size_t(y)];
        const ptrdiff_t above = ptrdiff_t(r.above), below = ptrdiff_t(r.below);
        U = frame.data[1] + above * frame.linesize[1];
        V = frame.data[2] + above * frame.linesize[2];
        if (r.weight != 0) {
          BlendChromaRows8(U, frame.data[1] + below * frame.linesize[1], r.weight, chromaWidth, blendU);
          BlendChromaRows8(V, frame.data[2] + below * frame.linesize[2], r.weight, chromaWidth, blendV);
          U = blendU;
          V = blendV;
        }
      }
      uint8_t* out = dst + ptrdiff_t(y) * bytesPerRow;
      int x = InterleaveTwoVuy(Y, U, V, width, out);
      out += 2 * x;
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

// 4:4:4 Y'CbCr of 10 or 12 bits (ProRes 4444 and its kind) straight into
// 'b64a' with swscale's own arithmetic, row by row on the row workers; false
// for the sources the kernel does not take, which swscale converts.
bool PackB64aFromYCbCr(const AVFrame& frame, const ConversionParams& params, uint8_t* dst,
                       int bytesPerRow) {
  bool full = IsFullRange(frame, params);
  const AVPixelFormat format = WithoutJpegRange(static_cast<AVPixelFormat>(frame.format), &full);
  const std::optional<B64aConversion> c =
      B64aConversionFor(format, SwsColorspaceFor(params.matrix), full);
  if (!c) return false;
  const int width = frame.width;
  RowWorkers::Shared().Run(frame.height, [&](unsigned, int begin, int end) {
    for (int y = begin; y < end; ++y) {
      const auto row = [&frame, y](int plane) {
        return reinterpret_cast<const uint16_t*>(frame.data[plane] +
                                                 ptrdiff_t(y) * frame.linesize[plane]);
      };
      uint8_t* out = dst + ptrdiff_t(y) * bytesPerRow;
      ConvertB64aRow(*c, row(0), row(1), row(2), c->alpha ? row(3) : nullptr, width, out);
      std::memset(out + 8 * ptrdiff_t(width), 0, size_t(bytesPerRow - 8 * width));
    }
  });
  return true;
}

}  // namespace

int FrameConverter::UpsampleChroma(const AVFrame& frame, AVPixelFormat full,
                                   const ConversionParams& params, AVFrame* view) {
  if (const int status = ReserveFrame(upsampled_, frame.width, frame.height, full); status < 0)
    return status;
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  const int depth = d->comp[1].depth;
  const int chromaWidth = AV_CEIL_RSHIFT(frame.width, 1);
  const std::vector<ChromaRowSource> rows = ChromaPlan(frame, params);
  RowWorkers::Shared().Run(frame.height, [&](unsigned, int begin, int end) {
    for (int y = begin; y < end; ++y) {
      const ChromaRowSource& r = rows[size_t(y)];
      for (int plane = 1; plane <= 2; ++plane) {
        const uint8_t* a = frame.data[plane] + ptrdiff_t(r.above) * frame.linesize[plane];
        const uint8_t* b = frame.data[plane] + ptrdiff_t(r.below) * frame.linesize[plane];
        uint8_t* out = upsampled_->data[plane] + ptrdiff_t(y) * upsampled_->linesize[plane];
        if (depth > 8)
          BlendChromaRows16(reinterpret_cast<const uint16_t*>(a), reinterpret_cast<const uint16_t*>(b),
                            r.weight, chromaWidth, depth, reinterpret_cast<uint16_t*>(out));
        else
          BlendChromaRows8(a, b, r.weight, chromaWidth, out);
      }
    }
  });
  // A plain copy of the frame's fields: it borrows the luma and alpha planes
  // and owns nothing, so it is never unreferenced.
  *view = frame;
  view->extended_data = view->data;
  view->format = full;
  for (int plane = 1; plane <= 2; ++plane) {
    view->data[plane] = upsampled_->data[plane];
    view->linesize[plane] = upsampled_->linesize[plane];
  }
  bool fullRange = IsFullRange(frame, params);
  WithoutJpegRange(static_cast<AVPixelFormat>(frame.format), &fullRange);
  view->color_range = fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  view->chroma_location = AVCHROMA_LOC_UNSPECIFIED;
  return 0;
}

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
  ranged_->chroma_location = frame.chroma_location;
  ranged_->interlaced_frame = frame.interlaced_frame;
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

  // 4:2:0 into layouts with chroma on every row: interpolated between rows
  // first (into '2vuy' in the same pass), then converted as 4:2:2.
  if (format == kTwoVuy && PackTwoVuyFromPlanar(frame, params, chromaScratch_, dst, bytesPerRow))
    return 0;
  const AVPixFmtDescriptor* source = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  if (IsPlanar420(source) && CarriesChroma(*f)) {
    const AVPixelFormat full = WithChromaOnEveryRow(source);
    if (full != AV_PIX_FMT_NONE) {
      AVFrame view;
      if (const int status = UpsampleChroma(frame, full, params, &view); status < 0) return status;
      return ConvertCodes(view, delivered, params, dst, bytesPerRow);
    }
  }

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

  if (f->packer == Packer::B64a && PackB64aFromYCbCr(frame, params, dst, bytesPerRow)) return 0;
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
