#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "platform/media/PixelFormats.h"
#include "platform/media/convert/FrameConverter.h"
#include "media/MediaTestSupport.h"
#include "platform/media/convert/FrameUnpacker.h"
#include "platform/media/convert/UnpackSimd.h"
#include "platform/media/read/MovieReader.h"
#include "platform/surface/SurfaceFormat.h"

namespace mh::media {
namespace {

constexpr uint32_t C(const char (&s)[5]) { return PixelFormatCode(s); }

std::string Name(uint32_t code) {
  if (code < 256) return std::to_string(code);
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s += char(code >> shift);
  return s;
}

AVPixelFormat Fmt(const char* name) {
  const AVPixelFormat f = av_get_pix_fmt(name);
  EXPECT_NE(f, AV_PIX_FMT_NONE) << name;
  return f;
}

FramePtr MakeFrame(AVPixelFormat format, int width, int height) {
  FramePtr f(av_frame_alloc());
  f->format = format;
  f->width = width;
  f->height = height;
  EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
  // av_write_image_line2 ORs its codes into what is there.
  for (AVBufferRef* b : f->buf)
    if (b) std::memset(b->data, 0, b->size);
  return f;
}

// Samples of component c (chroma components at their subsampled size).
int CompWidth(const AVFrame& f, int c) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(f.format));
  return (c == 1 || c == 2) ? AV_CEIL_RSHIFT(f.width, d->log2_chroma_w) : f.width;
}
int CompHeight(const AVFrame& f, int c) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(f.format));
  return (c == 1 || c == 2) ? AV_CEIL_RSHIFT(f.height, d->log2_chroma_h) : f.height;
}

std::vector<uint32_t> ReadComp(const AVFrame& f, int c, int y) {
  std::vector<uint32_t> v(size_t(CompWidth(f, c)));
  av_read_image_line2(v.data(), const_cast<const uint8_t**>(f.data), f.linesize,
                      av_pix_fmt_desc_get(AVPixelFormat(f.format)), 0, y, c, int(v.size()), 0, 4);
  return v;
}

// Every sample of every component a random code of its depth.
void FillRandom(AVFrame& f, uint32_t seed) {
  std::mt19937 rng(seed);
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(f.format));
  for (int c = 0; c < d->nb_components; ++c) {
    const uint32_t mask = uint32_t((1ull << d->comp[c].depth) - 1);
    std::vector<uint32_t> row(size_t(CompWidth(f, c)));
    for (int y = 0; y < CompHeight(f, c); ++y) {
      for (uint32_t& v : row) v = rng() & mask;
      av_write_image_line2(row.data(), f.data, f.linesize, d, 0, y, c, int(row.size()), 4);
    }
  }
}

// Largest difference between the codes of each component of two frames of
// one size whose formats have the same components (in any layout).
std::array<int, 4> MaxDifference(const AVFrame& a, const AVFrame& b) {
  std::array<int, 4> worst{};
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(a.format));
  const AVPixFmtDescriptor* e = av_pix_fmt_desc_get(AVPixelFormat(b.format));
  EXPECT_TRUE(d->nb_components == e->nb_components && d->log2_chroma_w == e->log2_chroma_w &&
              d->log2_chroma_h == e->log2_chroma_h)
      << d->name << " against " << e->name;
  for (int c = 0; c < d->nb_components; ++c)
    for (int y = 0; y < CompHeight(a, c); ++y) {
      const std::vector<uint32_t> ra = ReadComp(a, c, y), rb = ReadComp(b, c, y);
      for (size_t x = 0; x < ra.size(); ++x)
        worst[c] = std::max(worst[c], std::abs(int(ra[x]) - int(rb[x])));
    }
  return worst;
}

// Rows of `bytesPerRow` (0: the converter's own) holding `planar` in `layout`.
struct Packed {
  std::vector<uint8_t> bytes;
  int bytesPerRow = 0;
};
Packed Pack(const AVFrame& planar, uint32_t layout, int bytesPerRow = 0, int v216Bits = 16) {
  Packed p;
  p.bytesPerRow = bytesPerRow ? bytesPerRow : BytesPerRowFor(layout, planar.width);
  p.bytes.assign(size_t(p.bytesPerRow) * size_t(planar.height) + kBufferTailSlack, 0);
  ConversionParams params;
  params.v216Bits = v216Bits;
  FrameConverter converter;
  EXPECT_EQ(converter.Convert(planar, layout, params, p.bytes.data(), p.bytesPerRow), 0);
  p.bytes.resize(size_t(p.bytesPerRow) * size_t(planar.height));
  return p;
}

FramePtr Unpack(const uint8_t* rows, int bytesPerRow, uint32_t layout, int width, int height,
                AVPixelFormat target, const UnpackParams& params = {}) {
  FramePtr out = MakeFrame(target, width, height);
  FrameUnpacker unpacker;
  EXPECT_EQ(unpacker.Unpack(rows, bytesPerRow, layout, width, height, params, out.get()), 0)
      << Name(layout) << " -> " << av_get_pix_fmt_name(target);
  return out;
}

struct Size {
  int width, height;
};
// Odd widths (and 'v210' widths off a group of six), a picture tall enough
// to be converted in bands, and one pixel.
constexpr Size kSizes[] = {{1, 1}, {7, 3}, {50, 17}, {97, 300}};

// Random pictures, packed by FrameConverter and unpacked again into a format
// that holds the layout without loss, come back exactly, with rows of the
// converter's own length and with padded rows.
TEST(FrameUnpackerRoundTrip, EveryLayoutBackToALosslessFormat) {
  struct Case {
    uint32_t layout;
    const char* source;
    const char* target;
    int v216Bits;
  };
  const Case cases[] = {
      {C("2vuy"), "yuv422p", "yuv422p", 16},
      {C("2vuy"), "yuv422p", "uyvy422", 16},
      {C("v210"), "yuv422p10le", "yuv422p10le", 16},
      {C("v216"), "yuv422p10le", "yuv422p10le", 10},
      {C("v216"), "yuv422p12le", "yuv422p12le", 12},
      {C("v216"), "yuv422p14le", "yuv422p14le", 14},
      {C("v216"), "yuv422p16le", "yuv422p16le", 16},
      {C("v308"), "yuv444p", "yuv444p", 16},
      {C("v408"), "yuva444p", "yuva444p", 16},
      {C("v410"), "yuv444p10le", "yuv444p10le", 16},
      {C("BGRA"), "bgra", "bgra", 16},
      {C("BGRA"), "rgba", "rgba", 16},
      {C("RGBA"), "rgba", "rgba", 16},
      {32, "argb", "argb", 16},
      {C("ABGR"), "abgr", "abgr", 16},
      {24, "rgb24", "rgb24", 16},
      {24, "gbrp", "gbrp", 16},
      {C("24BG"), "bgr24", "bgr24", 16},
      {C("b48r"), "rgb48le", "rgb48le", 16},
      {C("b48r"), "rgb48be", "rgb48be", 16},
      {C("b64a"), "gbrap16le", "gbrap16le", 16},
      {C("b64a"), "rgba64be", "rgba64be", 16},
      {C("b64a"), "rgba64le", "rgba64le", 16},
      {C("b16g"), "gray16le", "gray16le", 16},
      {C("b16g"), "gray16be", "gray16be", 16},
      {C("b32a"), "ya16le", "ya16le", 16},
      {C("b32a"), "ya16be", "ya16be", 16},
  };
  for (const Case& c : cases) {
    for (const Size& size : kSizes) {
      for (int padding : {0, 40}) {
        SCOPED_TRACE(Name(c.layout) + " from " + c.source + " into " + c.target + " " +
                     std::to_string(size.width) + "x" + std::to_string(size.height) + " padding " +
                     std::to_string(padding));
        FramePtr source = MakeFrame(Fmt(c.source), size.width, size.height);
        FillRandom(*source, uint32_t(size.width * 31 + size.height));
        const int bpr = BytesPerRowFor(c.layout, size.width) + padding;
        const Packed packed = Pack(*source, c.layout, bpr, c.v216Bits);
        UnpackParams params;
        params.v216Bits = c.v216Bits;
        FramePtr back = Unpack(packed.bytes.data(), bpr, c.layout, size.width, size.height,
                               Fmt(c.target), params);
        EXPECT_EQ(MaxDifference(*source, *back), (std::array<int, 4>{}));
      }
    }
  }
}

// 'v210' rows at widths that end a whole-group loop at every point of a group
// and of wider strides come back exactly.
TEST(FrameUnpackerRoundTrip, V210AtEveryWidthEnding) {
  for (int width = 1; width <= 80; ++width) {
    SCOPED_TRACE(width);
    for (int w : {width, width + 1920}) {
      FramePtr source = MakeFrame(Fmt("yuv422p10le"), w, 2);
      FillRandom(*source, uint32_t(w));
      const Packed packed = Pack(*source, C("v210"));
      FramePtr back =
          Unpack(packed.bytes.data(), packed.bytesPerRow, C("v210"), w, 2, Fmt("yuv422p10le"));
      ASSERT_EQ(MaxDifference(*source, *back), (std::array<int, 4>{})) << w;
    }
  }
}

// A picture of one colour: component c of every pixel is values[c].
FramePtr Flat(AVPixelFormat format, int width, int height, const std::array<uint32_t, 4>& values) {
  FramePtr f = MakeFrame(format, width, height);
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  for (int c = 0; c < d->nb_components; ++c) {
    const std::vector<uint32_t> row(size_t(CompWidth(*f, c)), values[size_t(c)]);
    for (int y = 0; y < CompHeight(*f, c); ++y)
      av_write_image_line2(row.data(), f->data, f->linesize, d, 0, y, c, int(row.size()), 4);
  }
  return f;
}

// Rows copied into `stride`-byte rows: the converter pads every row to its
// own alignment, a host need not.
std::vector<uint8_t> Restride(const Packed& p, int height, int stride) {
  std::vector<uint8_t> out(size_t(stride) * size_t(height));
  for (int y = 0; y < height; ++y)
    std::memcpy(out.data() + size_t(y) * size_t(stride),
                p.bytes.data() + size_t(y) * size_t(p.bytesPerRow),
                size_t(std::min(stride, p.bytesPerRow)));
  return out;
}

// A peer's reading of packed rows: one of FFmpeg's decoders for the layout,
// given the rows at the stride it expects.
FramePtr DecodeWithPeer(AVCodecID id, const std::vector<uint8_t>& rows, int width, int height) {
  const AVCodec* codec = avcodec_find_decoder(id);
  EXPECT_TRUE(codec);
  if (!codec) return nullptr;
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  ctx->width = width;
  ctx->height = height;
  EXPECT_EQ(avcodec_open2(ctx.get(), codec, nullptr), 0);
  PacketPtr packet(av_packet_alloc());
  EXPECT_EQ(av_new_packet(packet.get(), int(rows.size())), 0);
  std::memcpy(packet->data, rows.data(), rows.size());
  EXPECT_EQ(avcodec_send_packet(ctx.get(), packet.get()), 0);
  FramePtr frame(av_frame_alloc());
  EXPECT_EQ(avcodec_receive_frame(ctx.get(), frame.get()), 0);
  return frame;
}

// One whole-picture libswscale pass, as a peer of the banded conversions.
FramePtr SwsPass(const uint8_t* const data[4], const int linesize[4], AVPixelFormat from, int width,
                 int height, AVPixelFormat to, int flags) {
  FramePtr out = MakeFrame(to, width, height);
  SwsPtr sws(
      sws_getContext(width, height, from, width, height, to, flags, nullptr, nullptr, nullptr));
  EXPECT_TRUE(sws);
  if (sws) {
    EXPECT_EQ(sws_scale(sws.get(), data, linesize, 0, height, out->data, out->linesize), height);
  }
  return out;
}

bool IsYuv(AVPixelFormat f) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
  return !(d->flags & AV_PIX_FMT_FLAG_RGB) && d->nb_components >= 3;
}

// What the unpacker promises, in libswscale's terms: between Y'CbCr formats
// chroma is repeated (point sampling) where the target has more and filtered
// with the default where it has less; RGB chroma is taken at full resolution
// before it is subsampled; towards RGB chroma is interpolated.
int PeerFlags(AVPixelFormat from, AVPixelFormat to) {
  const AVPixFmtDescriptor* s = av_pix_fmt_desc_get(from);
  const AVPixFmtDescriptor* t = av_pix_fmt_desc_get(to);
  if (!IsYuv(to)) return SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_BITEXACT;
  if (!IsYuv(from)) return SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP;
  const bool less = t->log2_chroma_w > s->log2_chroma_w || t->log2_chroma_h > s->log2_chroma_h;
  return less ? SWS_BICUBIC : SWS_POINT;
}

// Lossy and lossless pairs against a peer ('v210' into 10-bit 4:2:0 is
// FrameUnpackerFourTwoZero's): FFmpeg's own decoder of the layout where it has one, otherwise libswscale reading the rows (or, for
// layouts it lacks, the planar picture they were packed from), converted in
// one whole-picture pass. Rec. 601 throughout (libswscale's default).
TEST(FrameUnpackerAgainstPeer, LayoutIntoEncoderFormats) {
  enum Peer { kDecoder, kRows, kPlanar };
  struct Case {
    uint32_t layout;
    const char* source;  // what the rows are packed from
    const char* target;
    Peer peer;
    std::array<int, 4> tolerance;
  };
  constexpr std::array<int, 4> kExact{};
  // libswscale's own '2vuy' to 4:2:0 rounds the average of two chroma rows up
  // in its vector loop and down in its scalar tail; we always round up.
  constexpr std::array<int, 4> kRounding{0, 1, 1, 0};
  const Case cases[] = {
      {C("v210"), "yuv422p10le", "yuv422p10le", kDecoder, kExact},
      {C("v210"), "yuv422p10le", "yuv444p10le", kDecoder, kExact},
      {C("v210"), "yuv422p10le", "yuv422p", kDecoder, kExact},
      {C("v210"), "yuv422p10le", "yuvj422p", kDecoder, kExact},
      {C("v210"), "yuv422p10le", "yuva422p10le", kDecoder, kExact},
      {C("v308"), "yuv444p", "yuv444p", kDecoder, kExact},
      {C("v308"), "yuv444p", "yuv420p", kDecoder, kExact},
      {C("v308"), "yuv444p", "yuva444p", kDecoder, kExact},
      {C("v408"), "yuva444p", "yuva444p", kDecoder, kExact},
      {C("v408"), "yuva444p", "yuv444p", kDecoder, kExact},
      {C("v408"), "yuva444p", "yuva420p", kDecoder, kExact},
      {C("v410"), "yuv444p10le", "yuv444p10le", kDecoder, kExact},
      {C("v410"), "yuv444p10le", "yuv422p10le", kDecoder, kExact},
      {C("v410"), "yuv444p10le", "gbrp10le", kDecoder, kExact},
      {C("2vuy"), "yuv422p", "yuv422p", kRows, kExact},
      {C("2vuy"), "yuv422p", "yuv420p", kRows, kRounding},
      {C("2vuy"), "yuv422p", "yuva420p", kRows, kRounding},
      {C("2vuy"), "yuv422p", "yuvj420p", kRows, kExact},
      {C("2vuy"), "yuv422p", "yuv422p10le", kRows, kExact},
      {C("2vuy"), "yuv422p", "rgb24", kRows, kExact},
      {C("v216"), "yuv422p16le", "yuv422p", kPlanar, kExact},
      {C("v216"), "yuv422p16le", "yuv422p10le", kPlanar, kExact},
      {C("b64a"), "gbrap16le", "yuva444p10le", kPlanar, kExact},
      {C("b64a"), "gbrap16le", "yuv420p", kPlanar, kExact},
      {C("BGRA"), "bgra", "yuv420p", kRows, kExact},
      {C("BGRA"), "bgra", "yuva422p", kRows, kExact},
      {C("ABGR"), "abgr", "argb", kRows, kExact},
      {24, "rgb24", "yuv422p10le", kRows, kExact},
      {C("24BG"), "bgr24", "yuvj444p", kRows, kExact},
      {C("b48r"), "rgb48be", "yuv444p10le", kRows, kExact},
      {C("b48r"), "rgb48be", "rgb24", kRows, kExact},
      {C("b16g"), "gray16be", "yuv420p", kRows, kExact},
      {C("b16g"), "gray16be", "gray", kRows, kExact},
      {C("b32a"), "ya16be", "yuva444p", kRows, kExact},
  };
  const struct {
    uint32_t layout;
    AVCodecID id;
  } decoders[] = {{C("v210"), AV_CODEC_ID_V210},
                  {C("v308"), AV_CODEC_ID_V308},
                  {C("v408"), AV_CODEC_ID_V408},
                  {C("v410"), AV_CODEC_ID_V410}};
  // Even heights: libswscale leaves the last chroma row of an odd-height
  // '2vuy' to 4:2:0 conversion unwritten.
  for (const Size size : {Size{97, 300}, Size{50, 18}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(Name(c.layout) + " into " + c.target + " " + std::to_string(size.width) + "x" +
                   std::to_string(size.height));
      const int w = size.width, h = size.height;
      FramePtr source = MakeFrame(Fmt(c.source), w, h);
      FillRandom(*source, uint32_t(w + h));
      const Packed packed = Pack(*source, c.layout);
      const AVPixelFormat target = Fmt(c.target);
      FramePtr ours = Unpack(packed.bytes.data(), packed.bytesPerRow, c.layout, w, h, target,
                             UnpackParams{6, 16, false});

      FramePtr decoded;
      const uint8_t* data[4] = {};
      int linesize[4] = {};
      AVPixelFormat from = AV_PIX_FMT_NONE;
      if (c.peer == kDecoder) {
        AVCodecID id = AV_CODEC_ID_NONE;
        for (const auto& d : decoders)
          if (d.layout == c.layout) id = d.id;
        // The decoders read rows of exactly the layout's bytes ('v210': whole
        // 48-pixel blocks, as the converter pads them).
        const int peerStride =
            c.layout == C("v210") ? packed.bytesPerRow : int(MinBytesPerRow(c.layout, uint32_t(w)));
        decoded = DecodeWithPeer(id, Restride(packed, h, peerStride), w, h);
        ASSERT_TRUE(decoded);
        for (int i = 0; i < 4; ++i) data[i] = decoded->data[i], linesize[i] = decoded->linesize[i];
        from = AVPixelFormat(decoded->format);
      } else if (c.peer == kRows) {
        data[0] = packed.bytes.data();
        linesize[0] = packed.bytesPerRow;
        from = PixelFormatForCode(c.layout);
      } else {
        for (int i = 0; i < 4; ++i) data[i] = source->data[i], linesize[i] = source->linesize[i];
        from = AVPixelFormat(source->format);
      }
      FramePtr peer = SwsPass(data, linesize, from, w, h, target, PeerFlags(from, target));
      const std::array<int, 4> difference = MaxDifference(*ours, *peer);
      for (size_t i = 0; i < 4; ++i) EXPECT_LE(difference[i], c.tolerance[i]) << "component " << i;
    }
  }
}

// Rows a host made: `size` bytes ending where an inaccessible page begins,
// so that a load past them faults.
class GuardedBytes {
 public:
  explicit GuardedBytes(size_t size) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    length_ = (size + page - 1) / page * page + page;
    void* m = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(m, MAP_FAILED);
    base_ = static_cast<uint8_t*>(m);
    EXPECT_EQ(mprotect(base_ + length_ - page, page, PROT_NONE), 0);
    data_ = base_ + length_ - page - size;
  }
  ~GuardedBytes() { munmap(base_, length_); }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  uint8_t* data() const { return data_; }

 private:
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t length_ = 0;
};

// Rows of exactly the layout's minimal bytes, the last one ending at an
// inaccessible page, unpack through every path (our row loops straight into
// the target or into scratch, libswscale whole and in bands, the copies)
// without touching that page, and give what the same picture in padded rows
// gives.
TEST(FrameUnpackerInput, ReadsNothingPastTheLastRow) {
  struct Case {
    uint32_t layout;
    const char* source;
    const char* own;  // the layout's lossless target
  };
  const Case cases[] = {
      {C("2vuy"), "yuv422p", "uyvy422"},
      {C("v210"), "yuv422p10le", "yuv422p10le"},
      {C("v216"), "yuv422p16le", "yuv422p16le"},
      {C("v308"), "yuv444p", "yuv444p"},
      {C("v408"), "yuva444p", "yuva444p"},
      {C("v410"), "yuv444p10le", "yuv444p10le"},
      {C("BGRA"), "bgra", "bgra"},
      {C("RGBA"), "rgba", "rgba"},
      {32, "argb", "argb"},
      {C("ABGR"), "abgr", "abgr"},
      {24, "rgb24", "rgb24"},
      {C("24BG"), "bgr24", "bgr24"},
      {C("b48r"), "rgb48be", "rgb48be"},
      {C("b64a"), "gbrap16le", "gbrap16le"},
      {C("b16g"), "gray16be", "gray16be"},
      {C("b32a"), "ya16be", "ya16be"},
  };
  // Heights one past a band edge leave one row to the copy, so that what is
  // read in place ends close to the page.
  const Size sizes[] = {{1, 1}, {5, 3}, {1, 17}, {3, 33}, {33, 40}, {1921, 2}, {17, 300}};
  for (const Case& c : cases) {
    for (const char* target :
         {c.own, "yuv420p", "yuv422p", "yuv422p10le", "yuva444p10le", "rgb24"}) {
      for (const Size& size : sizes) {
        SCOPED_TRACE(Name(c.layout) + " into " + target + " " + std::to_string(size.width) + "x" +
                     std::to_string(size.height));
        FramePtr source = MakeFrame(Fmt(c.source), size.width, size.height);
        FillRandom(*source, uint32_t(size.height));
        const Packed packed = Pack(*source, c.layout);
        const int tight = int(MinBytesPerRow(c.layout, uint32_t(size.width)));
        const std::vector<uint8_t> rows = Restride(packed, size.height, tight);
        GuardedBytes guarded(rows.size());
        std::memcpy(guarded.data(), rows.data(), rows.size());
        FramePtr fromGuarded =
            Unpack(guarded.data(), tight, c.layout, size.width, size.height, Fmt(target));
        FramePtr fromPadded = Unpack(packed.bytes.data(), packed.bytesPerRow, c.layout, size.width,
                                     size.height, Fmt(target));
        EXPECT_EQ(MaxDifference(*fromGuarded, *fromPadded), (std::array<int, 4>{}));
      }
    }
  }
}

TEST(FrameUnpackerInput, RejectsWhatItCannotRead) {
  FrameUnpacker unpacker;
  std::vector<uint8_t> rows(1 << 16);
  const UnpackParams params;
  // Rows one byte short of what the layout needs for the width.
  for (uint32_t layout : {C("2vuy"), C("v210"), C("v216"), C("v308"), C("v408"), C("v410"),
                          C("BGRA"), C("RGBA"), uint32_t(32), C("ABGR"), uint32_t(24), C("24BG"),
                          C("b48r"), C("b64a"), C("b16g"), C("b32a")}) {
    for (int width : {1, 7, 13}) {
      SCOPED_TRACE(Name(layout) + " width " + std::to_string(width));
      FramePtr dst = MakeFrame(Fmt("yuv422p10le"), width, 2);
      const int need = int(MinBytesPerRow(layout, uint32_t(width)));
      EXPECT_EQ(unpacker.Unpack(rows.data(), need - 1, layout, width, 2, params, dst.get()),
                AVERROR(EINVAL));
      EXPECT_EQ(unpacker.Unpack(rows.data(), need, layout, width, 2, params, dst.get()), 0);
    }
  }
  FramePtr dst = MakeFrame(Fmt("yuv422p10le"), 8, 2);
  EXPECT_EQ(unpacker.Unpack(rows.data(), 64, C("what"), 8, 2, params, dst.get()), AVERROR(EINVAL));
  // A frame of another size than the picture.
  EXPECT_EQ(unpacker.Unpack(rows.data(), 64, C("v210"), 8, 3, params, dst.get()), AVERROR(EINVAL));
  EXPECT_EQ(unpacker.Unpack(rows.data(), 64, C("v210"), 6, 2, params, dst.get()), AVERROR(EINVAL));
  // 'v216' codes of a depth no planar format holds as they are.
  for (int bits : {0, 8, 11, 15, 17}) {
    UnpackParams odd;
    odd.v216Bits = bits;
    EXPECT_EQ(unpacker.Unpack(rows.data(), 64, C("v216"), 8, 2, odd, dst.get()), AVERROR(EINVAL))
        << bits;
  }
  // A target libswscale cannot write, reached from host rows and from scratch.
  FramePtr bayer = MakeFrame(Fmt("bayer_rggb8"), 8, 2);
  for (uint32_t layout : {C("2vuy"), C("v210"), uint32_t(24)})
    EXPECT_EQ(unpacker.Unpack(rows.data(), 256, layout, 8, 2, params, bayer.get()), AVERROR(EINVAL))
        << Name(layout);
}

// Normalised Y'CbCr of an RGB colour (components 0..1) under a matrix.
struct Ypbpr {
  double y, cb, cr;
};
Ypbpr FromRgb(int matrix, double r, double g, double b) {
  const double kr = matrix == 1 ? 0.2126 : matrix == 7 ? 0.212 : 0.299;
  const double kb = matrix == 1 ? 0.0722 : matrix == 7 ? 0.087 : 0.114;
  const double y = kr * r + (1 - kr - kb) * g + kb * b;
  return {y, (b - y) / (2 * (1 - kb)), (r - y) / (2 * (1 - kr))};
}
// The codes of `bits` bits for a normalised Y'CbCr value.
std::array<double, 3> Codes(const Ypbpr& v, int bits, bool full) {
  const double scale = double(1 << (bits - 8));
  const double top = double((1 << bits) - 1);
  auto clamp = [top](double x) { return std::clamp(x, 0.0, top); };
  if (full)
    return {clamp(v.y * top), clamp(double(1 << (bits - 1)) + v.cb * top),
            clamp(double(1 << (bits - 1)) + v.cr * top)};
  return {(16 + 219 * v.y) * scale, (128 + 224 * v.cb) * scale, (128 + 224 * v.cr) * scale};
}

void ExpectFlat(const AVFrame& f, const std::array<double, 3>& want, double tolerance) {
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < CompHeight(f, c); ++y)
      for (uint32_t v : ReadComp(f, c, y))
        ASSERT_NEAR(double(v), want[size_t(c)], tolerance) << "component " << c;
}

int Depth(AVPixelFormat f) { return av_pix_fmt_desc_get(f)->comp[0].depth; }

// Flat RGB colours come out as the matrix's Y'CbCr codes, in video range or
// full range as the target asks; and back.
TEST(FrameUnpackerColour, RgbAndYCbCrMeetThroughTheMatrix) {
  struct Case {
    uint32_t layout;
    const char* source;  // RGB, 8 or 16 bits per component
    const char* target;
    bool fullRange;
  };
  const Case cases[] = {
      {C("BGRA"), "rgba", "yuv444p", false},
      {C("BGRA"), "rgba", "yuv420p", false},
      {24, "rgb24", "yuvj420p", false},
      {24, "rgb24", "yuv422p", true},
      {C("b64a"), "rgba64le", "yuv422p10le", false},
      {C("b64a"), "rgba64le", "yuva444p10le", false},
      {C("b48r"), "rgb48le", "yuv444p10le", true},
      {32, "argb", "yuv420p", false},
  };
  const int colours[][3] = {{255, 0, 0},     {0, 255, 0}, {0, 0, 255},
                            {255, 255, 255}, {0, 0, 0},   {200, 120, 40}};
  for (const Case& c : cases)
    for (int matrix : {1, 6, 7})
      for (const auto& rgb : colours) {
        SCOPED_TRACE(Name(c.layout) + " into " + c.target + " matrix " + std::to_string(matrix) +
                     " colour " + std::to_string(rgb[0]) + "," + std::to_string(rgb[1]) + "," +
                     std::to_string(rgb[2]));
        const AVPixelFormat sourceFormat = Fmt(c.source);
        const uint32_t unit = Depth(sourceFormat) > 8 ? 257 : 1;
        FramePtr source = Flat(sourceFormat, 6, 4,
                               {uint32_t(rgb[0]) * unit, uint32_t(rgb[1]) * unit,
                                uint32_t(rgb[2]) * unit, 255 * unit});
        const Packed packed = Pack(*source, c.layout);
        const AVPixelFormat target = Fmt(c.target);
        FramePtr out = Unpack(packed.bytes.data(), packed.bytesPerRow, c.layout, 6, 4, target,
                              UnpackParams{matrix, 16, c.fullRange});
        const bool full = c.fullRange || std::string(c.target).find("yuvj") == 0;
        const int bits = Depth(target);
        ExpectFlat(
            *out,
            Codes(FromRgb(matrix, rgb[0] / 255.0, rgb[1] / 255.0, rgb[2] / 255.0), bits, full),
            bits > 8 ? 3.0 : 1.0);
      }
  // Y'CbCr layouts into RGB: the video-range codes of a colour give it back.
  for (int matrix : {1, 6, 7})
    for (const auto& rgb : colours) {
      SCOPED_TRACE("matrix " + std::to_string(matrix));
      const std::array<double, 3> codes =
          Codes(FromRgb(matrix, rgb[0] / 255.0, rgb[1] / 255.0, rgb[2] / 255.0), 10, false);
      FramePtr source = Flat(Fmt("yuv422p10le"), 6, 4,
                             {uint32_t(std::lround(codes[0])), uint32_t(std::lround(codes[1])),
                              uint32_t(std::lround(codes[2])), 0});
      for (uint32_t layout : {C("v210"), C("2vuy")}) {
        const Packed packed = Pack(*source, layout);
        FramePtr out = Unpack(packed.bytes.data(), packed.bytesPerRow, layout, 6, 4, Fmt("rgb24"),
                              UnpackParams{matrix, 16, false});
        ExpectFlat(*out, {double(rgb[0]), double(rgb[1]), double(rgb[2])}, 2.0);
      }
    }
}

// Video-range codes stay as they are into a video-range target and are
// stretched to the full range into a full-range one (a yuvj format, or any
// Y'CbCr format when asked).
TEST(FrameUnpackerColour, VideoRangeIntoFullRange) {
  struct Case {
    uint32_t layout;
    const char* source;
    const char* target;
    bool fullRange;
  };
  const Case cases[] = {
      {C("2vuy"), "yuv422p", "yuvj422p", false},
      {C("2vuy"), "yuv422p", "yuv420p", true},
      {C("v210"), "yuv422p10le", "yuv422p10le", true},
      {C("v308"), "yuv444p", "yuvj444p", false},
      {C("v216"), "yuv422p16le", "yuvj422p", false},
      {C("v410"), "yuv444p10le", "yuv444p10le", true},
      {C("v408"), "yuva444p", "yuva444p", true},
  };
  // Black, white, and two saturated colours, as 8-bit video-range codes.
  const int codes[][3] = {{16, 128, 128}, {235, 128, 128}, {126, 16, 240}, {81, 90, 240}};
  for (const Case& c : cases)
    for (const auto& code : codes) {
      SCOPED_TRACE(Name(c.layout) + " into " + c.target + " code " + std::to_string(code[0]));
      const AVPixelFormat sourceFormat = Fmt(c.source);
      const uint32_t scale = 1u << (Depth(sourceFormat) - 8);
      FramePtr source =
          Flat(sourceFormat, 6, 4, {code[0] * scale, code[1] * scale, code[2] * scale, 255});
      const Packed packed = Pack(*source, c.layout);
      const AVPixelFormat target = Fmt(c.target);
      FramePtr out = Unpack(packed.bytes.data(), packed.bytesPerRow, c.layout, 6, 4, target,
                            UnpackParams{1, 16, c.fullRange});
      const Ypbpr v{(code[0] - 16) / 219.0, (code[1] - 128) / 224.0, (code[2] - 128) / 224.0};
      const int bits = Depth(target);
      ExpectFlat(*out, Codes(v, bits, true), bits > 8 ? 3.0 : 1.0);
    }
}

// Grey becomes luma with neutral chroma, in the target's range.
TEST(FrameUnpackerColour, GreyIsLumaWithNeutralChroma) {
  struct Case {
    uint32_t layout;
    const char* source;
    const char* target;
  };
  const Case cases[] = {
      {C("b16g"), "gray16le", "yuv420p"},
      {C("b16g"), "gray16le", "yuvj420p"},
      {C("b16g"), "gray16le", "yuv422p10le"},
      {C("b32a"), "ya16le", "yuva444p10le"},
  };
  for (const Case& c : cases)
    for (uint32_t grey : {0u, 0x4000u, 0x8000u, 0xFFFFu}) {
      SCOPED_TRACE(Name(c.layout) + " into " + c.target + " grey " + std::to_string(grey));
      FramePtr source = Flat(Fmt(c.source), 6, 4, {grey, 0xFFFF, 0, 0});
      const Packed packed = Pack(*source, c.layout);
      const AVPixelFormat target = Fmt(c.target);
      FramePtr out = Unpack(packed.bytes.data(), packed.bytesPerRow, c.layout, 6, 4, target);
      const bool full = std::string(c.target).find("yuvj") == 0;
      const int bits = Depth(target);
      ExpectFlat(*out, Codes(Ypbpr{grey / 65535.0, 0, 0}, bits, full), bits > 8 ? 3.0 : 1.0);
    }
}

// Alpha where the target has it: the source's own, at the target's depth,
// or opaque when the layout has none.
TEST(FrameUnpackerAlpha, KeptOrOpaque) {
  struct Case {
    uint32_t layout;
    const char* source;
    uint32_t alpha;  // of the source, at its depth; 0 for a source without
    const char* target;
  };
  const Case cases[] = {
      {C("v408"), "yuva444p", 77, "yuva444p"},
      {C("v408"), "yuva444p", 77, "yuva420p"},
      {C("v408"), "yuva444p", 77, "yuva444p10le"},
      {C("b64a"), "gbrap16le", 0x1234, "yuva444p10le"},
      {C("b64a"), "gbrap16le", 0x1234, "gbrap16le"},
      {C("BGRA"), "rgba", 200, "yuva420p"},
      {C("b32a"), "ya16le", 0xABCD, "ya16be"},
      {C("b32a"), "ya16le", 0xABCD, "yuva444p"},
      {C("v308"), "yuv444p", 0, "yuva444p"},
      {C("2vuy"), "yuv422p", 0, "yuva420p"},
      {C("2vuy"), "yuv422p", 0, "yuva422p"},
      {C("v210"), "yuv422p10le", 0, "yuva422p10le"},
      {C("v410"), "yuv444p10le", 0, "yuva444p10le"},
      {C("v216"), "yuv422p16le", 0, "yuva422p16le"},
      {24, "rgb24", 0, "rgba"},
      {C("b48r"), "rgb48le", 0, "rgba64be"},
      {C("b16g"), "gray16le", 0, "ya16be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Name(c.layout) + " into " + c.target);
    const AVPixelFormat sourceFormat = Fmt(c.source);
    const AVPixFmtDescriptor* sd = av_pix_fmt_desc_get(sourceFormat);
    std::array<uint32_t, 4> values{};
    for (int i = 0; i < sd->nb_components; ++i) values[size_t(i)] = 1u << (sd->comp[i].depth - 1);
    const int sourceAlpha = sd->nb_components == 4 ? 3 : sd->nb_components == 2 ? 1 : -1;
    if (sourceAlpha >= 0) values[size_t(sourceAlpha)] = c.alpha;
    FramePtr source = Flat(sourceFormat, 7, 4, values);
    const Packed packed = Pack(*source, c.layout);
    const AVPixelFormat target = Fmt(c.target);
    FramePtr out = Unpack(packed.bytes.data(), packed.bytesPerRow, c.layout, 7, 4, target);
    const AVPixFmtDescriptor* td = av_pix_fmt_desc_get(target);
    const int alpha = td->nb_components - 1;
    const double top = double((1ull << td->comp[alpha].depth) - 1);
    const double want =
        sourceAlpha < 0 ? top : c.alpha * top / double((1ull << sd->comp[sourceAlpha].depth) - 1);
    for (int y = 0; y < 4; ++y)
      for (uint32_t v : ReadComp(*out, alpha, y)) ASSERT_NEAR(double(v), want, 1.0);
  }
}

// An odd height's last '2vuy' row has no partner to average its chroma with
// in 4:2:0: it keeps its own.
TEST(FrameUnpackerTwoVuy, OddHeightInto420KeepsTheLastRowsChroma) {
  for (const Size size : {Size{6, 3}, Size{7, 5}, Size{33, 301}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    FramePtr source = MakeFrame(Fmt("yuv422p"), size.width, size.height);
    FillRandom(*source, 5);
    const Packed packed = Pack(*source, C("2vuy"));
    FramePtr out = Unpack(packed.bytes.data(), packed.bytesPerRow, C("2vuy"), size.width,
                          size.height, Fmt("yuv420p"));
    const int last = size.height - 1;
    for (int c = 1; c <= 2; ++c) {
      EXPECT_EQ(ReadComp(*out, c, last / 2), ReadComp(*source, c, last));
      // The rows above average pairs, rounding up.
      const std::vector<uint32_t> a = ReadComp(*source, c, 0), b = ReadComp(*source, c, 1);
      const std::vector<uint32_t> got = ReadComp(*out, c, 0);
      for (size_t x = 0; x < got.size(); ++x) EXPECT_EQ(got[x], (a[x] + b[x] + 1) / 2) << x;
    }
    for (int y = 0; y < size.height; ++y) EXPECT_EQ(ReadComp(*out, 0, y), ReadComp(*source, 0, y));
  }
}

// `frame` (4:2:2) brought to `to` (4:2:0) by libswscale with `flags`, told
// that the source chroma is on every row and the target's midway between two;
// for fields, each field as a picture of its own.
FramePtr SwscaleFourTwoZero(const AVFrame& frame, AVPixelFormat to, int flags, bool fields) {
  FramePtr out = MakeFrame(to, frame.width, frame.height);
  test::SwscaleByFields(frame, out.get(), flags, fields,
                        [](int) { return std::pair<int, int>(0, 128); });
  return out;
}

// '2vuy' and 'v210' into 4:2:0 of their depth (H.264, MPEG-4, HEVC) make each
// chroma row from the two rows it sits between, or for fields from two rows
// of the same field, as libswscale does told the siting: random chroma shows
// any row taken alone or paired across fields. Luma passes unchanged.
TEST(FrameUnpackerFourTwoZero, ChromaAveragedWhereItSits) {
  struct Case {
    uint32_t layout;
    const char* source;
    const char* target;
    const char* peer;  // the target without alpha, which libswscale would make up
  };
  const Case cases[] = {{C("2vuy"), "yuv422p", "yuv420p", "yuv420p"},
                        {C("2vuy"), "yuv422p", "yuva420p", "yuv420p"},
                        {C("v210"), "yuv422p10le", "yuv420p10le", "yuv420p10le"},
                        {C("v210"), "yuv422p10le", "yuva420p10le", "yuv420p10le"}};
  for (const bool fields : {false, true}) {
    for (const Size size : {Size{97, 300}, Size{50, 20}, Size{1926, 8}}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(Name(c.layout) + " into " + c.target + " " + std::to_string(size.width) +
                     "x" + std::to_string(size.height) + (fields ? " fields" : ""));
        FramePtr source = MakeFrame(Fmt(c.source), size.width, size.height);
        FillRandom(*source, uint32_t(size.width * 3 + size.height));
        const Packed packed = Pack(*source, c.layout);
        UnpackParams params;
        params.fields = fields;
        FramePtr ours = Unpack(packed.bytes.data(), packed.bytesPerRow, c.layout, size.width,
                               size.height, Fmt(c.target), params);
        FramePtr peer = SwscaleFourTwoZero(*source, Fmt(c.peer),
                                           SWS_AREA | SWS_ACCURATE_RND | SWS_BITEXACT, fields);
        for (int comp = 0; comp < 3; ++comp) {
          double sum = 0;
          int worst = 0;
          int64_t count = 0;
          for (int y = 0; y < CompHeight(*ours, comp); ++y) {
            const std::vector<uint32_t> a = ReadComp(*ours, comp, y), b = ReadComp(*peer, comp, y);
            for (size_t x = 0; x < a.size(); ++x, ++count) {
              const int d = std::abs(int(a[x]) - int(b[x]));
              sum += d;
              worst = std::max(worst, d);
            }
          }
          if (comp == 0) {
            EXPECT_EQ(worst, 0);
          } else {
            EXPECT_LE(sum / double(count), 1.0) << "component " << comp;
            EXPECT_LE(worst, 2) << "component " << comp;
          }
        }
      }
    }
  }
}

// Each vector path on its own, at widths that end its loops at every point
// of a group and of its stride: a row of exactly the layout's minimal bytes
// ending at an inaccessible page, planes with a sentinel past the row's
// width. What it reports done is right, and nothing past the width is
// written.
TEST(FrameUnpackerVectorPaths, StayInsideTheRow) {
  constexpr uint8_t kSentinel = 0xEE;
  std::vector<int> widths;
  for (int w = 1; w <= 100; ++w) widths.push_back(w);
  for (int w = 1900; w <= 1930; ++w) widths.push_back(w);
  for (int width : widths) {
    SCOPED_TRACE(width);
    const int chroma = (width + 1) / 2;
    for (uint32_t layout : {C("v210"), C("2vuy")}) {
      const bool v210 = layout == C("v210");
      const int bytes = v210 ? 2 : 1;  // per sample
      FramePtr source = MakeFrame(Fmt(v210 ? "yuv422p10le" : "yuv422p"), width, 2);
      FillRandom(*source, uint32_t(width));
      const Packed packed = Pack(*source, layout);
      const int tight = int(MinBytesPerRow(layout, uint32_t(width)));
      GuardedBytes row0{static_cast<size_t>(tight)}, row1{static_cast<size_t>(tight)};
      std::memcpy(row0.data(), packed.bytes.data(), size_t(tight));
      std::memcpy(row1.data(), packed.bytes.data() + packed.bytesPerRow, size_t(tight));

      struct Run {
        std::string name;
        std::function<int(uint8_t* y0, uint8_t* y1, uint8_t* cb, uint8_t* cr)> unpack;
        bool pair;
      };
      std::vector<Run> runs;
      if (v210) {
        for (VectorUnit unit : {VectorUnit::kSsse3, VectorUnit::kAvx2})
          runs.push_back({unit == VectorUnit::kAvx2 ? "avx2" : "ssse3",
                          [&, unit](uint8_t* y0, uint8_t*, uint8_t* cb, uint8_t* cr) {
                            return UnpackV210With(unit, row0.data(), width, y0, cb, cr);
                          },
                          false});
      } else {
        runs.push_back({"2vuy row",
                        [&](uint8_t* y0, uint8_t*, uint8_t* cb, uint8_t* cr) {
                          return UnpackTwoVuyVector(row0.data(), width, y0, cb, cr);
                        },
                        false});
        runs.push_back({"2vuy row pair",
                        [&](uint8_t* y0, uint8_t* y1, uint8_t* cb, uint8_t* cr) {
                          return UnpackTwoVuyPairVector(row0.data(), row1.data(), width, y0, y1, cb,
                                                        cr);
                        },
                        true});
      }
      for (const Run& run : runs) {
        SCOPED_TRACE(run.name);
        std::vector<uint8_t> y0(size_t(width + 64) * 2, kSentinel), y1 = y0;
        std::vector<uint8_t> cb(size_t(chroma + 64) * 2, kSentinel), cr = cb;
        const int done = run.unpack(y0.data(), y1.data(), cb.data(), cr.data());
        if (done < 0) continue;  // this processor lacks the unit
        ASSERT_EQ(done % (v210 ? 6 : 2), 0);
        ASSERT_LE(done, width);
        auto sample = [bytes](const std::vector<uint8_t>& plane, int x) -> uint32_t {
          return bytes == 2 ? uint32_t(plane[size_t(2 * x)] | plane[size_t(2 * x + 1)] << 8)
                            : plane[size_t(x)];
        };
        const std::vector<uint32_t> luma0 = ReadComp(*source, 0, 0),
                                    luma1 = ReadComp(*source, 0, 1);
        for (int x = 0; x < done; ++x) {
          ASSERT_EQ(sample(y0, x), luma0[size_t(x)]) << x;
          if (run.pair) {
            ASSERT_EQ(sample(y1, x), luma1[size_t(x)]) << x;
          }
        }
        for (int c = 1; c <= 2; ++c) {
          const std::vector<uint32_t> a = ReadComp(*source, c, 0), b = ReadComp(*source, c, 1);
          const std::vector<uint8_t>& plane = c == 1 ? cb : cr;
          for (int x = 0; x < done / 2; ++x)
            ASSERT_EQ(sample(plane, x),
                      run.pair ? (a[size_t(x)] + b[size_t(x)] + 1) / 2 : a[size_t(x)])
                << "component " << c << " at " << x;
          for (size_t i = size_t(chroma * bytes); i < plane.size(); ++i)
            ASSERT_EQ(plane[i], kSentinel) << "component " << c << " written at byte " << i;
        }
        for (size_t i = size_t(width * bytes); i < y0.size(); ++i) {
          ASSERT_EQ(y0[i], kSentinel) << "luma written at byte " << i;
          ASSERT_EQ(y1[i], kSentinel) << "second row's luma written at byte " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace mh::media
