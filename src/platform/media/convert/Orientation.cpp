#include "platform/media/convert/Orientation.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <type_traits>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/media/RowWorkers.h"
#include "platform/media/convert/Scaler.h"

namespace mh::media {
namespace {

// Where output sample (x, y) of a turned plane is read from: source column
// ox + x * ax + y * bx, row oy + x * ay + y * by.
struct Walk {
  int ox = 0, oy = 0, ax = 1, ay = 0, bx = 0, by = 1;
};

Walk WalkFor(Orientation o, int width, int height) {
  Walk w;
  switch (o.rotation) {
    case 90: w = {0, height - 1, 0, -1, 1, 0}; break;
    case 180: w = {width - 1, height - 1, -1, 0, 0, -1}; break;
    case 270: w = {width - 1, 0, 0, 1, -1, 0}; break;
    default: break;
  }
  if (o.flip) {  // mirrored first: column x is read from width - 1 - x
    w.ox = width - 1 - w.ox;
    w.ax = -w.ax;
    w.bx = -w.bx;
  }
  return w;
}

template <size_t Bytes>
struct Sample {
  uint8_t b[Bytes];
};
template <size_t Bytes>
using Unit = std::conditional_t<Bytes == 1, uint8_t,
             std::conditional_t<Bytes == 2, uint16_t,
             std::conditional_t<Bytes == 4, uint32_t,
             std::conditional_t<Bytes == 8, uint64_t, Sample<Bytes>>>>>;

#if defined(__SSE2__)
// One 8 x 8 block of a quarter turn: output row y + j, column x + i, is byte
// (16-bit sample) j of the eight source runs at `runs[i]`, which go forwards
// from there (`forwards`) or backwards. Loads eight runs, transposes them in
// registers and stores eight output rows.
inline __m128i Run8(const uint8_t* p, bool forwards) {
  uint64_t v;
  std::memcpy(&v, forwards ? p : p - 7, 8);
  if (!forwards) v = __builtin_bswap64(v);
  return _mm_cvtsi64_si128(static_cast<long long>(v));
}
void Block8(const uint8_t* const runs[8], bool forwards, uint8_t* dst, ptrdiff_t dstStride) {
  __m128i r[8];
  for (int i = 0; i < 8; ++i) r[i] = Run8(runs[i], forwards);
  const __m128i a0 = _mm_unpacklo_epi8(r[0], r[1]), a1 = _mm_unpacklo_epi8(r[2], r[3]);
  const __m128i a2 = _mm_unpacklo_epi8(r[4], r[5]), a3 = _mm_unpacklo_epi8(r[6], r[7]);
  const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
  const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
  const __m128i c[4] = {_mm_unpacklo_epi32(b0, b2), _mm_unpackhi_epi32(b0, b2),
                        _mm_unpacklo_epi32(b1, b3), _mm_unpackhi_epi32(b1, b3)};
  for (int k = 0; k < 4; ++k) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + (2 * k) * dstStride), c[k]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + (2 * k + 1) * dstStride),
                     _mm_srli_si128(c[k], 8));
  }
}

// Eight 16-bit lanes in reverse order.
inline __m128i Reverse16(__m128i v) {
  const __m128i halves = _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2));
  return _mm_shufflehi_epi16(_mm_shufflelo_epi16(halves, _MM_SHUFFLE(0, 1, 2, 3)),
                             _MM_SHUFFLE(0, 1, 2, 3));
}
// Sixteen bytes in reverse order.
inline __m128i Reverse8(__m128i v) {
  const __m128i lanes = Reverse16(v);
  return _mm_or_si128(_mm_slli_epi16(lanes, 8), _mm_srli_epi16(lanes, 8));
}

inline __m128i Run16(const uint8_t* p, bool forwards) {
  if (forwards) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return Reverse16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 14)));
}

// Copies a row backwards: out[x] = the sample `x` before `last`. Returns how
// many samples it did, whole vectors only.
template <size_t Bytes>
int ReverseRow(const uint8_t* last, uint8_t* out, int count) {
  if constexpr (Bytes == 1 || Bytes == 2) {
    constexpr int kPer = 16 / int(Bytes);
    int x = 0;
    for (; x + kPer <= count; x += kPer) {
      const __m128i v = _mm_loadu_si128(
          reinterpret_cast<const __m128i*>(last - ptrdiff_t(x + kPer - 1) * ptrdiff_t(Bytes)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + ptrdiff_t(x) * ptrdiff_t(Bytes)),
                       Bytes == 1 ? Reverse8(v) : Reverse16(v));
    }
    return x;
  }
  return 0;
}
void Block16(const uint8_t* const runs[8], bool forwards, uint8_t* dst, ptrdiff_t dstStride) {
  __m128i r[8];
  for (int i = 0; i < 8; ++i) r[i] = Run16(runs[i], forwards);
  __m128i a[8], b[8];
  for (int i = 0; i < 4; ++i) {
    a[2 * i] = _mm_unpacklo_epi16(r[2 * i], r[2 * i + 1]);
    a[2 * i + 1] = _mm_unpackhi_epi16(r[2 * i], r[2 * i + 1]);
  }
  for (int h = 0; h < 2; ++h)
    for (int k = 0; k < 2; ++k) {
      b[4 * h + 2 * k] = _mm_unpacklo_epi32(a[4 * h + k], a[4 * h + k + 2]);
      b[4 * h + 2 * k + 1] = _mm_unpackhi_epi32(a[4 * h + k], a[4 * h + k + 2]);
    }
  for (int j = 0; j < 4; ++j) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (2 * j) * dstStride),
                     _mm_unpacklo_epi64(b[j], b[j + 4]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (2 * j + 1) * dstStride),
                     _mm_unpackhi_epi64(b[j], b[j + 4]));
  }
}
#endif

// Copies one plane, `Bytes` bytes a sample; each output sample is written
// once. A half turn or a mirror reads each row backwards, whole rows at a
// time; a quarter turn reads columns, in tiles small enough for the strided
// reads of one tile to stay in the cache.
template <size_t Bytes>
void TurnPlane(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int dstWidth,
               int dstHeight, Walk w) {
  using T = Unit<Bytes>;
  static_assert(sizeof(T) == Bytes);
  const uint8_t* origin = src + ptrdiff_t(w.oy) * srcStride + ptrdiff_t(w.ox) * ptrdiff_t(Bytes);
  if (w.ay == 0) {
    // Rows stay rows: output row y is source row oy + y * by, read forwards or backwards.
    RowWorkers::Shared().Run(dstHeight, [&](unsigned, int first, int last) {
      for (int y = first; y < last; ++y) {
        const uint8_t* s = origin + ptrdiff_t(y) * w.by * srcStride;
        T* d = reinterpret_cast<T*>(dst + ptrdiff_t(y) * dstStride);
        if (w.ax > 0) {
          std::memcpy(d, s, size_t(dstWidth) * Bytes);
        } else {
          int x = 0;
#if defined(__SSE2__)
          x = ReverseRow<Bytes>(s, reinterpret_cast<uint8_t*>(d), dstWidth);
#endif
          const T* from = reinterpret_cast<const T*>(s);
          for (; x < dstWidth; ++x) std::memcpy(&d[x], from - x, Bytes);
        }
      }
    });
    return;
  }
  // Columns become rows: output (x, y) is source row oy + x * ay, column ox + y * bx.
  constexpr int kTile = 32;
  const ptrdiff_t stepX = ptrdiff_t(w.ay) * srcStride;
  const ptrdiff_t stepY = ptrdiff_t(w.bx) * ptrdiff_t(Bytes);
  const int bands = (dstHeight + kTile - 1) / kTile;
  RowWorkers::Shared().Run(bands, [&](unsigned, int first, int last) {
    for (int ty = first * kTile; ty < std::min(dstHeight, last * kTile); ty += kTile) {
      const int yEnd = std::min(dstHeight, ty + kTile);
      for (int tx = 0; tx < dstWidth; tx += kTile) {
        const int xEnd = std::min(dstWidth, tx + kTile);
        int vectorRows = ty;  // rows below this one are left to the loop after
#if defined(__SSE2__)
        if constexpr (Bytes == 1 || Bytes == 2) {
          // Whole 8 x 8 blocks in registers; what is left of the tile below.
          const int xBlocks = (xEnd - tx) / 8 * 8;
          if (xBlocks > 0) {
            for (; vectorRows + 8 <= yEnd; vectorRows += 8)
              for (int x = tx; x < tx + xBlocks; x += 8) {
                const uint8_t* runs[8];
                for (int i = 0; i < 8; ++i)
                  runs[i] = origin + ptrdiff_t(vectorRows) * stepY + ptrdiff_t(x + i) * stepX;
                uint8_t* d = dst + ptrdiff_t(vectorRows) * dstStride + ptrdiff_t(x) * ptrdiff_t(Bytes);
                if constexpr (Bytes == 1) Block8(runs, w.bx > 0, d, dstStride);
                else Block16(runs, w.bx > 0, d, dstStride);
              }
            // The columns right of the last whole block, in the rows done above.
            for (int y = ty; y < vectorRows; ++y) {
              const uint8_t* s = origin + ptrdiff_t(y) * stepY + ptrdiff_t(tx + xBlocks) * stepX;
              T* d = reinterpret_cast<T*>(dst + ptrdiff_t(y) * dstStride) + tx + xBlocks;
              for (int x = tx + xBlocks; x < xEnd; ++x, s += stepX) std::memcpy(d++, s, Bytes);
            }
          }
        }
#endif
        for (int y = vectorRows; y < yEnd; ++y) {
          const uint8_t* s = origin + ptrdiff_t(y) * stepY + ptrdiff_t(tx) * stepX;
          T* d = reinterpret_cast<T*>(dst + ptrdiff_t(y) * dstStride) + tx;
          for (int x = tx; x < xEnd; ++x, s += stepX) std::memcpy(d++, s, Bytes);
        }
      }
    }
  });
}

bool TurnPlaneOfSize(int bytes, const uint8_t* src, int srcStride, uint8_t* dst, int dstStride,
                     int dw, int dh, Walk w) {
  switch (bytes) {
    case 1: TurnPlane<1>(src, srcStride, dst, dstStride, dw, dh, w); return true;
    case 2: TurnPlane<2>(src, srcStride, dst, dstStride, dw, dh, w); return true;
    case 3: TurnPlane<3>(src, srcStride, dst, dstStride, dw, dh, w); return true;
    case 4: TurnPlane<4>(src, srcStride, dst, dstStride, dw, dh, w); return true;
    case 6: TurnPlane<6>(src, srcStride, dst, dstStride, dw, dh, w); return true;
    case 8: TurnPlane<8>(src, srcStride, dst, dstStride, dw, dh, w); return true;
    default: return false;
  }
}

// The layout of the same components with the chroma subsampling of the two
// directions exchanged (4:2:2 and 4:4:0), or NONE.
AVPixelFormat SidesSwapped(AVPixelFormat format) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  if (!d) return AV_PIX_FMT_NONE;
  if (d->log2_chroma_w == d->log2_chroma_h) return format;
  for (const AVPixFmtDescriptor* c = av_pix_fmt_desc_next(nullptr); c;
       c = av_pix_fmt_desc_next(c)) {
    if (c->log2_chroma_w != d->log2_chroma_h || c->log2_chroma_h != d->log2_chroma_w ||
        c->flags != d->flags || c->nb_components != d->nb_components)
      continue;
    bool same = true;
    for (int i = 0; i < d->nb_components; ++i)
      same = same && std::memcmp(&c->comp[i], &d->comp[i], sizeof c->comp[i]) == 0;
    if (same) return av_pix_fmt_desc_get_id(c);
  }
  return AV_PIX_FMT_NONE;
}

// Bytes a sample of each plane takes; false when a plane holds samples of
// several pixels (packed chroma shared by pixels, bit streams).
bool PlaneSampleBytes(const AVPixFmtDescriptor* d, int bytes[4]) {
  if (d->flags & (AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL)) return false;
  if (!(d->flags & AV_PIX_FMT_FLAG_PLANAR) && (d->log2_chroma_w || d->log2_chroma_h) &&
      d->nb_components > 1)
    return false;
  std::fill(bytes, bytes + 4, 0);
  for (int i = 0; i < d->nb_components; ++i) bytes[d->comp[i].plane] = std::max(bytes[d->comp[i].plane], d->comp[i].step);
  return true;
}

// A planar layout of the same depth to unpack into first: the planar form of
// a packed 4:2:2 layout, else 4:4:4 (where the turned subsampling has no
// layout of its own).
AVPixelFormat UnpackedFor(const AVPixFmtDescriptor* d) {
  const int depth = d->comp[0].depth;
  const bool alpha = (d->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
  if (!(d->flags & AV_PIX_FMT_FLAG_PLANAR) && !alpha && d->log2_chroma_w == 1 &&
      d->log2_chroma_h == 0 && depth <= 10)
    return depth <= 8 ? AV_PIX_FMT_YUV422P : AV_PIX_FMT_YUV422P10;
  if (alpha) return depth <= 8 ? AV_PIX_FMT_YUVA444P : AV_PIX_FMT_YUVA444P16;
  return depth <= 8 ? AV_PIX_FMT_YUV444P : depth <= 10 ? AV_PIX_FMT_YUV444P10 : AV_PIX_FMT_YUV444P16;
}

}  // namespace

Orientation OrientationOfMatrix(const int32_t* matrix) {
  Orientation o;
  if (!matrix) return o;
  int32_t m[9];
  std::memcpy(m, matrix, sizeof m);
  const double det = double(m[0]) * double(m[4]) - double(m[1]) * double(m[3]);
  if (det == 0) return o;
  if (det < 0) {
    // The matrix is a turn of the mirror image: mirroring the source again
    // (negating the coefficients of its x) leaves the turn alone.
    o.flip = true;
    m[0] = -m[0];
    m[1] = -m[1];
  }
  const double counterclockwise = av_display_rotation_get(m);
  if (std::isnan(counterclockwise)) return o;
  int clockwise = int(std::lround(-counterclockwise / 90.0)) * 90;
  o.rotation = ((clockwise % 360) + 360) % 360;
  return o;
}

// Where subsampled chroma sits in the turned picture, for the converter's
// interpolation between rows: a position p (in 1/256 of a sample) from the
// start of a pair of columns or rows is 256 - p from the end, and a quarter
// turn makes columns of rows. An unspecified location is taken as MPEG-2's
// (left). Exact for even sizes, where the pairs stay pairs.
AVChromaLocation TurnedChromaLocation(AVChromaLocation location, Orientation o) {
  int across = 0, down = 128;
  switch (location) {
    case AVCHROMA_LOC_CENTER: across = 128; break;
    case AVCHROMA_LOC_TOPLEFT: down = 0; break;
    case AVCHROMA_LOC_TOP: across = 128, down = 0; break;
    case AVCHROMA_LOC_BOTTOMLEFT: down = 256; break;
    case AVCHROMA_LOC_BOTTOM: across = 128, down = 256; break;
    default: break;
  }
  if (o.flip) across = 256 - across;
  for (int turn = 0; turn < o.rotation / 90; ++turn) {  // a quarter clockwise each
    const int was = across;
    across = 256 - down;
    down = was;
  }
  const bool centred = across == 128;
  if (down == 0) return centred ? AVCHROMA_LOC_TOP : AVCHROMA_LOC_TOPLEFT;
  if (down == 256) return centred ? AVCHROMA_LOC_BOTTOM : AVCHROMA_LOC_BOTTOMLEFT;
  return centred ? AVCHROMA_LOC_CENTER : AVCHROMA_LOC_LEFT;
}

int FrameTurner::Turn(const AVFrame& in, Orientation o, const AVFrame** out) {
  *out = &in;
  if (!o.Turns()) return 0;
  const auto format = static_cast<AVPixelFormat>(in.format);
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  if (!d) return AVERROR(EINVAL);
  const AVFrame* source = &in;
  int bytes[4];
  AVPixelFormat turnedFormat = o.SwapsSides() ? SidesSwapped(format) : format;
  if (!PlaneSampleBytes(d, bytes) || turnedFormat == AV_PIX_FMT_NONE) {
    // Unpacked first, exactly: pixels are copied (or their chroma repeated),
    // never interpolated.
    const AVPixelFormat planar = UnpackedFor(d);
    if (const int status = ReserveFrame(unpacked_, in.width, in.height, planar); status < 0)
      return status;
    unpacker_.reset(sws_getContext(in.width, in.height, format, in.width, in.height, planar,
                                   SWS_POINT | SWS_ACCURATE_RND | SWS_BITEXACT, nullptr, nullptr,
                                   nullptr));
    if (!unpacker_) return AVERROR(ENOSYS);
    if (sws_scale(unpacker_.get(), in.data, in.linesize, 0, in.height, unpacked_->data,
                  unpacked_->linesize) != in.height)
      return AVERROR(EINVAL);
    av_frame_copy_props(unpacked_.get(), &in);
    source = unpacked_.get();
    d = av_pix_fmt_desc_get(planar);
    turnedFormat = o.SwapsSides() ? SidesSwapped(planar) : planar;
    if (!PlaneSampleBytes(d, bytes) || turnedFormat == AV_PIX_FMT_NONE) return AVERROR(ENOSYS);
  }
  const int width = o.SwapsSides() ? source->height : source->width;
  const int height = o.SwapsSides() ? source->width : source->height;
  if (const int status = ReserveFrame(turned_, width, height, turnedFormat); status < 0)
    return status;
  const int planes = av_pix_fmt_count_planes(static_cast<AVPixelFormat>(source->format));
  for (int p = 0; p < planes; ++p) {
    if ((d->flags & AV_PIX_FMT_FLAG_PAL) && p == 1) {
      std::memcpy(turned_->data[1], source->data[1], AVPALETTE_SIZE);
      continue;
    }
    const bool chroma = p == 1 || p == 2;
    const int sw = chroma ? AV_CEIL_RSHIFT(source->width, d->log2_chroma_w) : source->width;
    const int sh = chroma ? AV_CEIL_RSHIFT(source->height, d->log2_chroma_h) : source->height;
    const int dw = o.SwapsSides() ? sh : sw;
    const int dh = o.SwapsSides() ? sw : sh;
    if (!TurnPlaneOfSize(bytes[p], source->data[p], source->linesize[p], turned_->data[p],
                         turned_->linesize[p], dw, dh, WalkFor(o, sw, sh)))
      return AVERROR(ENOSYS);
  }
  av_frame_copy_props(turned_.get(), source);
  if (d->log2_chroma_w || d->log2_chroma_h)
    turned_->chroma_location = TurnedChromaLocation(source->chroma_location, o);
  // A quarter turn makes the fields' rows columns: the picture has no fields.
  if (o.SwapsSides()) turned_->interlaced_frame = 0;
  *out = turned_.get();
  return 0;
}

}  // namespace mh::media
