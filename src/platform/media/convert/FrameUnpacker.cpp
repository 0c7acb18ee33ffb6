#include "platform/media/convert/FrameUnpacker.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "platform/media/FourCC.h"
#include "platform/media/PixelFormats.h"
#include "platform/media/RowWorkers.h"
#include "platform/media/convert/ChromaRows.h"
#include "platform/media/convert/UnpackSimd.h"
#include "platform/surface/SurfaceFormat.h"

namespace mh::media {
namespace {

// The row loops write FFmpeg's little-endian planes with plain stores.
static_assert(std::endian::native == std::endian::little);

constexpr uint32_t kTwoVuy = FourCC("2vuy");
constexpr uint32_t kV210 = FourCC("v210");

// Banded conversions split the picture at multiples of this many rows:
// libswscale's ordered dither repeats every 8 rows, of chroma too (at half
// height for 4:2:0), so bands that start there give what one pass gives.
constexpr int kBandRows = 16;

// How far libswscale's row readers may load past the end of a row: their
// vector loops run whole registers (32 bytes was the most measured).
constexpr int kSwsReadSlack = 64;

inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t Le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void Put16(uint8_t* p, uint32_t v) {
  const uint16_t w = uint16_t(v);
  std::memcpy(p, &w, sizeof w);
}

// The planes a row loop writes.
struct Planes {
  uint8_t* data[4];
  int linesize[4];
  uint8_t* Row(int plane, int y) const { return data[plane] + ptrdiff_t(y) * linesize[plane]; }
};

Planes PlanesOf(const AVFrame& frame) {
  Planes p{};
  for (int i = 0; i < 4; ++i) {
    p.data[i] = frame.data[i];
    p.linesize[i] = frame.linesize[i];
  }
  return p;
}

// What a row loop needs besides its rows.
struct RowJob {
  int width;
  uint16_t mask;  // the significant bits of 'v216' codes
  bool alpha;     // the source's alpha goes to plane 3
};

// Each row loop writes one picture row of the planes from one source row
// (`in`, of at least MinBytesPerRow bytes), reading nothing past it.
using RowUnpacker = void (*)(const uint8_t* in, const RowJob& job, const Planes& out, int y);

// 'v210': groups of six pixels in four little-endian words of three 10-bit
// fields, Cb0 Y0 Cr0 | Y1 Cb1 Y2 | Cr1 Y3 Cb2 | Y4 Cr2 Y5; the last group of
// a row is partly padding when the width is not a multiple of six.
void UnpackV210Row(const uint8_t* in, const RowJob& job, const Planes& out, int y) {
  uint8_t* Y = out.Row(0, y);
  uint8_t* U = out.Row(1, y);
  uint8_t* V = out.Row(2, y);
  const int width = job.width;
  const int whole = width / 6 * 6;
  // Most of the row in vector registers, then the last groups here.
  int x = UnpackV210Vector(in, width, Y, U, V);
  const uint8_t* p = in + x / 6 * 16;
  for (; x < whole; x += 6, p += 16) {
    const uint32_t w0 = Le32(p), w1 = Le32(p + 4), w2 = Le32(p + 8), w3 = Le32(p + 12);
    uint8_t* y6 = Y + 2 * x;
    uint8_t* u3 = U + x;  // chroma index x / 2, two bytes each
    uint8_t* v3 = V + x;
    Put16(u3, w0 & 0x3FF);
    Put16(y6, (w0 >> 10) & 0x3FF);
    Put16(v3, (w0 >> 20) & 0x3FF);
    Put16(y6 + 2, w1 & 0x3FF);
    Put16(u3 + 2, (w1 >> 10) & 0x3FF);
    Put16(y6 + 4, (w1 >> 20) & 0x3FF);
    Put16(v3 + 2, w2 & 0x3FF);
    Put16(y6 + 6, (w2 >> 10) & 0x3FF);
    Put16(u3 + 4, (w2 >> 20) & 0x3FF);
    Put16(y6 + 8, w3 & 0x3FF);
    Put16(v3 + 4, (w3 >> 10) & 0x3FF);
    Put16(y6 + 10, (w3 >> 20) & 0x3FF);
  }
  if (x < width) {
    uint32_t field[12];
    for (int i = 0; i < 12; ++i) field[i] = (Le32(p + 4 * (i / 3)) >> (10 * (i % 3))) & 0x3FF;
    static constexpr int kLuma[6] = {1, 3, 5, 7, 9, 11};
    static constexpr int kCb[3] = {0, 4, 8};
    static constexpr int kCr[3] = {2, 6, 10};
    for (int i = 0; x + i < width; ++i) Put16(Y + 2 * (x + i), field[kLuma[i]]);
    const int chroma = (width + 1) / 2 - x / 2;
    for (int i = 0; i < chroma; ++i) {
      Put16(U + x + 2 * i, field[kCb[i]]);
      Put16(V + x + 2 * i, field[kCr[i]]);
    }
  }
}

// 'v216': little-endian 16-bit Cb Y0 Cr Y1, codes right-aligned.
void UnpackV216Row(const uint8_t* in, const RowJob& job, const Planes& out, int y) {
  uint8_t* Y = out.Row(0, y);
  uint8_t* U = out.Row(1, y);
  uint8_t* V = out.Row(2, y);
  const uint16_t m = job.mask;
  for (int x = 0; x < job.width; x += 2, in += 8) {
    Put16(U + x, Le16(in) & m);
    Put16(Y + 2 * x, Le16(in + 2) & m);
    Put16(V + x, Le16(in + 4) & m);
    if (x + 1 < job.width) Put16(Y + 2 * x + 2, Le16(in + 6) & m);
  }
}

// 'v308': Cr Y Cb.
void UnpackV308Row(const uint8_t* in, const RowJob& job, const Planes& out, int y) {
  uint8_t* Y = out.Row(0, y);
  uint8_t* U = out.Row(1, y);
  uint8_t* V = out.Row(2, y);
  for (int x = 0; x < job.width; ++x, in += 3) {
    V[x] = in[0];
    Y[x] = in[1];
    U[x] = in[2];
  }
}

// 'v408': Cb Y Cr A.
void UnpackV408Row(const uint8_t* in, const RowJob& job, const Planes& out, int y) {
  uint8_t* Y = out.Row(0, y);
  uint8_t* U = out.Row(1, y);
  uint8_t* V = out.Row(2, y);
  for (int x = 0; x < job.width; ++x) {
    U[x] = in[4 * x];
    Y[x] = in[4 * x + 1];
    V[x] = in[4 * x + 2];
  }
  if (job.alpha) {
    uint8_t* A = out.Row(3, y);
    for (int x = 0; x < job.width; ++x) A[x] = in[4 * x + 3];
  }
}

// 'v410': a little-endian word per pixel, Cb in bits 2-11, Y 12-21, Cr 22-31.
void UnpackV410Row(const uint8_t* in, const RowJob& job, const Planes& out, int y) {
  uint8_t* Y = out.Row(0, y);
  uint8_t* U = out.Row(1, y);
  uint8_t* V = out.Row(2, y);
  for (int x = 0; x < job.width; ++x, in += 4) {
    const uint32_t w = Le32(in);
    Put16(U + 2 * x, (w >> 2) & 0x3FF);
    Put16(Y + 2 * x, (w >> 12) & 0x3FF);
    Put16(V + 2 * x, (w >> 22) & 0x3FF);
  }
}

// 'b64a': big-endian 16-bit A R G B, into planar G B R A.
void UnpackB64aRow(const uint8_t* in, const RowJob& job, const Planes& out, int y) {
  uint8_t* G = out.Row(0, y);
  uint8_t* B = out.Row(1, y);
  uint8_t* R = out.Row(2, y);
  for (int x = 0; x < job.width; ++x) {
    const uint8_t* p = in + 8 * x;
    Put16(R + 2 * x, Be16(p + 2));
    Put16(G + 2 * x, Be16(p + 4));
    Put16(B + 2 * x, Be16(p + 6));
  }
  if (job.alpha) {
    uint8_t* A = out.Row(3, y);
    for (int x = 0; x < job.width; ++x) Put16(A + 2 * x, Be16(in + 8 * x));
  }
}

RowUnpacker UnpackerFor(Packer p) {
  switch (p) {
    case Packer::V210: return UnpackV210Row;
    case Packer::V216: return UnpackV216Row;
    case Packer::V308: return UnpackV308Row;
    case Packer::V408: return UnpackV408Row;
    case Packer::V410: return UnpackV410Row;
    case Packer::B64a: return UnpackB64aRow;
    case Packer::None: break;
  }
  return nullptr;
}

// '2vuy' pairs Cb Y0 Cr Y1 into 8-bit 4:2:2 planes; an odd width ends on a
// pair whose second luma is padding.
void UnpackTwoVuyRow(const uint8_t* in, const RowJob& job, const Planes& out, int y) {
  uint8_t* Y = out.Row(0, y);
  uint8_t* U = out.Row(1, y);
  uint8_t* V = out.Row(2, y);
  const int pairs = job.width / 2;
  const int done = UnpackTwoVuyVector(in, job.width, Y, U, V) / 2;
  in += 4 * done;
  for (int c = done; c < pairs; ++c, in += 4) {
    U[c] = in[0];
    Y[2 * c] = in[1];
    V[c] = in[2];
    Y[2 * c + 1] = in[3];
  }
  if (job.width & 1) {
    U[pairs] = in[0];
    Y[2 * pairs] = in[1];
    V[pairs] = in[2];
  }
}

// Two '2vuy' rows into 8-bit 4:2:0: both rows' luma and one chroma row, the
// two rows' samples averaged and rounded up as libswscale's own converter
// does in its vector loop (its scalar tail truncates). Without a second row
// (an odd height's last) the chroma is the row's own.
void UnpackTwoVuyRowPair(const uint8_t* in0, const uint8_t* in1, int width, uint8_t* Y0,
                         uint8_t* Y1, uint8_t* U, uint8_t* V) {
  const int pairs = (width + 1) / 2;
  const int done = in1 ? UnpackTwoVuyPairVector(in0, in1, width, Y0, Y1, U, V) / 2 : 0;
  for (int c = done; c < pairs; ++c) {
    const uint8_t* a = in0 + 4 * c;
    Y0[2 * c] = a[1];
    if (2 * c + 1 < width) Y0[2 * c + 1] = a[3];
    if (!in1) {
      U[c] = a[0];
      V[c] = a[2];
      continue;
    }
    const uint8_t* b = in1 + 4 * c;
    Y1[2 * c] = b[1];
    if (2 * c + 1 < width) Y1[2 * c + 1] = b[3];
    U[c] = uint8_t((a[0] + b[0] + 1) >> 1);
    V[c] = uint8_t((a[2] + b[2] + 1) >> 1);
  }
}

// The two source rows whose chroma is averaged into 4:2:0 chroma row `c` of
// a picture `height` rows high (`second` -1: the last row, alone). 4:2:0
// chroma sits midway between the rows it serves, so progressive pictures
// pair neighbours; with fields each group of four rows pairs 0 with 2 and 1
// with 3, keeping each field's chroma its own. A last group of fewer than
// four rows has no second row of either field and pairs as progressive.
struct RowPair {
  int first;
  int second;
};
RowPair ChromaRowPair(int c, int height, bool fields) {
  const int group = c / 2 * 4;
  if (fields && group + 3 < height) return {group + (c & 1), group + (c & 1) + 2};
  return {2 * c, 2 * c + 1 < height ? 2 * c + 1 : -1};
}

// True when a frame of `target` can be written as if it were `planar`: the
// same planes, depths and chroma structure, with or without an alpha plane.
bool PlanesMatch(AVPixelFormat target, AVPixelFormat planar) {
  if (target == planar) return true;
  const AVPixFmtDescriptor* t = av_pix_fmt_desc_get(target);
  const AVPixFmtDescriptor* p = av_pix_fmt_desc_get(planar);
  if (!t || !p) return false;
  constexpr uint64_t kLayout = AV_PIX_FMT_FLAG_PLANAR | AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_RGB |
                               AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                               AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_HWACCEL |
                               AV_PIX_FMT_FLAG_BAYER;
  if ((t->flags & kLayout) != (p->flags & kLayout) || !(t->flags & AV_PIX_FMT_FLAG_PLANAR))
    return false;
  if (t->log2_chroma_w != p->log2_chroma_w || t->log2_chroma_h != p->log2_chroma_h) return false;
  if (t->nb_components < 3 || p->nb_components < 3) return false;
  auto same = [](const AVComponentDescriptor& a, const AVComponentDescriptor& b) {
    return a.step == b.step && a.offset == b.offset && a.shift == b.shift && a.depth == b.depth;
  };
  for (int i = 0; i < 3; ++i)
    if (t->comp[i].plane != p->comp[i].plane || !same(t->comp[i], p->comp[i])) return false;
  for (const AVPixFmtDescriptor* d : {t, p})
    if (d->nb_components == 4 && (d->comp[3].plane != 3 || !same(d->comp[3], d->comp[0])))
      return false;
  return true;
}

void FillOpaque(uint8_t* row, int width, int depth) {
  if (depth <= 8) {
    std::memset(row, 0xFF, size_t(width));
    return;
  }
  for (int x = 0; x < width; ++x) Put16(row + 2 * x, (1u << depth) - 1);
}

// Runs `unpack` over every row on the row workers. `opaqueDepth`, when not 0,
// gives plane 3 opaque rows of that many bits (a target with alpha from a
// source without).
void UnpackRows(RowUnpacker unpack, const uint8_t* src, int bytesPerRow, int height,
                const RowJob& job, const Planes& out, int opaqueDepth) {
  RowWorkers::Shared().Run(height, [&](unsigned, int begin, int end) {
    for (int y = begin; y < end; ++y) {
      unpack(src + ptrdiff_t(y) * bytesPerRow, job, out, y);
      if (opaqueDepth) FillOpaque(out.Row(3, y), job.width, opaqueDepth);
    }
  });
}

// Between Y'CbCr layouts chroma is repeated where the target has more of it
// (point sampling repeats it exactly) and filtered with libswscale's default
// where it has less. RGB sources get full-resolution chroma before it is
// subsampled, so an odd width's last sample is not averaged with a pixel
// past the row; towards RGB, interpolated chroma and accurate rounding as
// FrameConverter gives its RGB layouts.
int ScaleFlags(const AVPixFmtDescriptor* from, const AVPixFmtDescriptor* to) {
  if (!IsYCbCr(to)) return SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_BITEXACT;
  if (!IsYCbCr(from)) return SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP;
  const bool less =
      to->log2_chroma_w > from->log2_chroma_w || to->log2_chroma_h > from->log2_chroma_h;
  return less ? SWS_BICUBIC : SWS_POINT;
}

}  // namespace

// A picture libswscale reads: planes whose rows from `split` on are read from
// `tail` instead (a padded copy whose first row is row `split`).
struct FrameUnpacker::Source {
  AVPixelFormat format = AV_PIX_FMT_NONE;
  bool full = false;
  int width = 0;
  int height = 0;
  const uint8_t* data[4] = {};
  int linesize[4] = {};
  int split = 0;
  const uint8_t* tail[4] = {};
  int tailLinesize[4] = {};
};

int FrameUnpacker::Scale(const Source& s, AVFrame* dst, AVPixelFormat to, bool toFull, int matrix) {
  if (!sws_isSupportedInput(s.format) || !sws_isSupportedOutput(to)) return AVERROR(EINVAL);
  const AVPixFmtDescriptor* sd = av_pix_fmt_desc_get(s.format);
  const AVPixFmtDescriptor* td = av_pix_fmt_desc_get(to);
  const int flags = ScaleFlags(sd, td);

  // Rows top .. top + rows as a picture of their own, in one or two slices.
  auto scale = [&](CachedScaler& scaler, int top, int rows) -> bool {
    SwsContext* sws = scaler.Get({s.width, rows, s.format, to, flags, s.full, toFull, matrix});
    if (!sws) return false;
    uint8_t* out[4] = {};
    for (int i = 0; i < 4; ++i) {
      const int shift = (i == 1 || i == 2) ? td->log2_chroma_h : 0;
      if (dst->data[i]) out[i] = dst->data[i] + ptrdiff_t(top >> shift) * dst->linesize[i];
    }
    int written = 0;
    auto slice = [&](const uint8_t* const base[4], const int linesize[4], int baseRow, int first,
                     int count) {
      const uint8_t* in[4] = {};
      for (int i = 0; i < 4; ++i) {
        const int shift = (i == 1 || i == 2) ? sd->log2_chroma_h : 0;
        if (base[i]) in[i] = base[i] + ptrdiff_t((first - baseRow) >> shift) * linesize[i];
      }
      const int n = sws_scale(sws, in, linesize, first - top, count, out, dst->linesize);
      written += std::max(n, 0);
      return n >= 0;
    };
    const int end = top + rows;
    const int mid = std::clamp(s.split, top, end);
    if (mid > top && !slice(s.data, s.linesize, 0, top, mid - top)) return false;
    if (end > mid && !slice(s.tail, s.tailLinesize, s.split, mid, end - mid)) return false;
    return written == rows;
  };

  // With the same vertical chroma structure on both sides every output row
  // depends on its own source row only (no scaling), so horizontal bands
  // convert independently, each on its own thread with its own context.
  // Otherwise chroma is filtered across rows and the picture runs whole.
  RowWorkers& workers = RowWorkers::Shared();
  const int units = s.height / kBandRows;
  const bool rowLocal =
      sd->log2_chroma_h == td->log2_chroma_h && !((sd->flags | td->flags) & AV_PIX_FMT_FLAG_PAL);
  if (!rowLocal || units < 2 * static_cast<int>(workers.parts()))
    return scale(whole_, 0, s.height) ? 0 : AVERROR(EINVAL);
  if (bands_.size() < workers.parts()) bands_.resize(workers.parts());
  std::atomic<bool> ok{true};
  workers.Run(units, [&](unsigned part, int begin, int end) {
    const int top = begin * kBandRows;
    const int bottom = end == units ? s.height : end * kBandRows;
    if (!scale(bands_[part], top, bottom - top)) ok = false;
  });
  return ok ? 0 : AVERROR(EINVAL);
}

int FrameUnpacker::ScaleHostRows(const uint8_t* src, int bytesPerRow, uint32_t format,
                                 AVPixelFormat from, int width, int height, AVFrame* dst,
                                 AVPixelFormat to, bool toFull, int matrix) {
  // libswscale reads the host's rows in place, except the last few: what it
  // loads past a row's end must land in a later row, and past the last one
  // there may be nothing mapped. Those rows (from a band edge on, so that the
  // slices meet where bands would) are read from a padded copy.
  const int64_t minBytes = int64_t(MinBytesPerRow(format, uint32_t(width)));
  const int64_t tailRows = (kSwsReadSlack + int64_t(bytesPerRow) - 1) / bytesPerRow;
  const int split = int(std::max<int64_t>(0, height - tailRows)) / kBandRows * kBandRows;
  const int64_t stride = (minBytes + 63) / 64 * 64;
  tail_.assign(size_t((height - split) * stride + kSwsReadSlack), 0);
  for (int y = split; y < height; ++y)
    std::memcpy(tail_.data() + (y - split) * stride, src + ptrdiff_t(y) * bytesPerRow,
                size_t(minBytes));

  Source s;
  s.format = from;
  s.full = !IsYCbCr(av_pix_fmt_desc_get(from));  // RGB and grey are full range
  s.width = width;
  s.height = height;
  s.data[0] = src;
  s.linesize[0] = bytesPerRow;
  s.split = split;
  s.tail[0] = tail_.data();
  s.tailLinesize[0] = int(stride);
  return Scale(s, dst, to, toFull, matrix);
}

int FrameUnpacker::Unpack(const uint8_t* src, int bytesPerRow, uint32_t format, int width,
                          int height, const UnpackParams& params, AVFrame* dst) {
  const DeliveredFormat* f = FindDeliveredFormat(format);
  if (!f || !src || !dst || width <= 0 || height <= 0 || bytesPerRow <= 0) return AVERROR(EINVAL);
  if (dst->width != width || dst->height != height) return AVERROR(EINVAL);
  const uint64_t minBytes = MinBytesPerRow(format, uint32_t(width));
  if (uint64_t(bytesPerRow) < minBytes) return AVERROR(EINVAL);

  bool toFull = params.fullRangeYCbCr;
  const AVPixelFormat to = WithoutJpegRange(static_cast<AVPixelFormat>(dst->format), &toFull);
  const AVPixFmtDescriptor* td = av_pix_fmt_desc_get(to);
  if (!td || (td->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM)))
    return AVERROR(EINVAL);
  for (int i = 0; i < av_pix_fmt_count_planes(to); ++i)
    if (!dst->data[i]) return AVERROR(EINVAL);
  const bool toYCbCr = IsYCbCr(td);
  if (!toYCbCr) toFull = true;  // RGB and grey are full range
  // Source codes can go into the target as they are (a video-range or an
  // RGB target).
  const bool keepsCodes = !(toYCbCr && toFull);

  if (f->ffmpeg != AV_PIX_FMT_NONE && f->ffmpeg == to && keepsCodes) {
    // The encoder takes the layout itself.
    const size_t bytes = size_t(minBytes);
    RowWorkers::Shared().Run(height, [&](unsigned, int begin, int end) {
      for (int y = begin; y < end; ++y)
        std::memcpy(dst->data[0] + ptrdiff_t(y) * dst->linesize[0],
                    src + ptrdiff_t(y) * bytesPerRow, bytes);
    });
    return 0;
  }

  if (format == kTwoVuy && keepsCodes) {
    // 8-bit 4:2:2 and 4:2:0 (what H.264 writers take) by our own row loops:
    // libswscale's converters for them run on one thread.
    const int opaqueDepth = td->nb_components == 4 ? 8 : 0;
    if (PlanesMatch(to, AV_PIX_FMT_YUV422P)) {
      UnpackRows(UnpackTwoVuyRow, src, bytesPerRow, height, RowJob{width, 0, false}, PlanesOf(*dst),
                 opaqueDepth);
      return 0;
    }
    if (PlanesMatch(to, AV_PIX_FMT_YUV420P)) {
      const Planes out = PlanesOf(*dst);
      RowWorkers::Shared().Run((height + 1) / 2, [&](unsigned, int begin, int end) {
        for (int c = begin; c < end; ++c) {
          const RowPair r = ChromaRowPair(c, height, params.fields);
          const bool pair = r.second >= 0;
          UnpackTwoVuyRowPair(src + ptrdiff_t(r.first) * bytesPerRow,
                              pair ? src + ptrdiff_t(r.second) * bytesPerRow : nullptr, width,
                              out.Row(0, r.first), pair ? out.Row(0, r.second) : nullptr,
                              out.Row(1, c), out.Row(2, c));
          if (opaqueDepth) {
            FillOpaque(out.Row(3, r.first), width, 8);
            if (pair) FillOpaque(out.Row(3, r.second), width, 8);
          }
        }
      });
      return 0;
    }
  }

  if (format == kV210 && keepsCodes && PlanesMatch(to, AV_PIX_FMT_YUV420P10LE)) {
    // 10-bit 4:2:0 (HEVC and the like) by our row loops too: each row of a
    // pair unpacks its luma in place and its chroma into scratch, and the
    // two chroma rows are averaged, over the row workers, where libswscale
    // would filter the whole picture on one thread.
    const int chroma = (width + 1) / 2;
    const size_t stride = size_t(chroma + 31) / 32 * 32;
    RowWorkers& workers = RowWorkers::Shared();
    chromaRows_.resize(4 * stride * workers.parts());
    const Planes out = PlanesOf(*dst);
    const RowJob job{width, 0, false};
    const int opaqueDepth = td->nb_components == 4 ? td->comp[3].depth : 0;
    workers.Run((height + 1) / 2, [&](unsigned part, int begin, int end) {
      uint16_t* scratch = chromaRows_.data() + 4 * stride * part;
      // Cb and Cr of the first row, then of the second.
      auto rowPlanes = [&](int y, int which) {
        Planes p{};
        p.data[0] = out.Row(0, y);
        p.data[1] = reinterpret_cast<uint8_t*>(scratch + (2 * which) * stride);
        p.data[2] = reinterpret_cast<uint8_t*>(scratch + (2 * which + 1) * stride);
        return p;
      };
      for (int c = begin; c < end; ++c) {
        const RowPair r = ChromaRowPair(c, height, params.fields);
        UnpackV210Row(src + ptrdiff_t(r.first) * bytesPerRow, job, rowPlanes(r.first, 0), 0);
        auto* cb = reinterpret_cast<uint16_t*>(out.Row(1, c));
        auto* cr = reinterpret_cast<uint16_t*>(out.Row(2, c));
        if (r.second < 0) {
          std::memcpy(cb, scratch, size_t(chroma) * 2);
          std::memcpy(cr, scratch + stride, size_t(chroma) * 2);
        } else {
          UnpackV210Row(src + ptrdiff_t(r.second) * bytesPerRow, job, rowPlanes(r.second, 1), 0);
          // Weight 4 of 8: (a + b + 1) >> 1, the average rounded up.
          BlendChromaRows16(scratch, scratch + 2 * stride, 4, chroma, 10, cb);
          BlendChromaRows16(scratch + stride, scratch + 3 * stride, 4, chroma, 10, cr);
        }
        if (opaqueDepth) {
          FillOpaque(out.Row(3, r.first), width, opaqueDepth);
          if (r.second >= 0) FillOpaque(out.Row(3, r.second), width, opaqueDepth);
        }
      }
    });
    return 0;
  }

  if (f->packer == Packer::None)
    return ScaleHostRows(src, bytesPerRow, format, f->ffmpeg, width, height, dst, to, toFull,
                         params.matrix);

  // A layout FFmpeg lacks: our row loops into its planar format.
  RowJob job{width, 0xFFFF, f->packerUsesAlpha};
  if (f->packer == Packer::V216) {
    const int bits = params.v216Bits;
    if (bits != 10 && bits != 12 && bits != 14 && bits != 16) return AVERROR(EINVAL);
    job.mask = uint16_t((1u << bits) - 1);
  }
  const AVPixelFormat planar = f->packer == Packer::V216 ? V216Planar(params.v216Bits) : f->planar;
  const RowUnpacker unpack = UnpackerFor(f->packer);
  if (keepsCodes && PlanesMatch(to, planar)) {
    const bool targetAlpha = td->nb_components == 4;
    job.alpha = f->packerUsesAlpha && targetAlpha;
    const int opaqueDepth = targetAlpha && !f->packerUsesAlpha ? td->comp[3].depth : 0;
    UnpackRows(unpack, src, bytesPerRow, height, job, PlanesOf(*dst), opaqueDepth);
    return 0;
  }
  if (const int status = ReserveFrame(planar_, width, height, planar); status < 0) return status;
  UnpackRows(unpack, src, bytesPerRow, height, job, PlanesOf(*planar_), 0);
  Source s;
  s.format = planar;
  s.full = !IsYCbCr(av_pix_fmt_desc_get(planar));
  s.width = width;
  s.height = height;
  for (int i = 0; i < 4; ++i) {
    s.data[i] = planar_->data[i];
    s.linesize[i] = planar_->linesize[i];
  }
  s.split = height;
  return Scale(s, dst, to, toFull, params.matrix);
}

}  // namespace mh::media
