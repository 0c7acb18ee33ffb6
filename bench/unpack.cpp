// Unpacking a 1920x1080 picture a host hands over in a delivered layout into
// an encoder's frame, FrameUnpacker against a peer doing the same job in the
// same run: libavcodec's 'v210' decoder (with as many slice threads as our
// row workers), one libswscale context for '2vuy', and for 'b64a' (which
// FFmpeg lacks) one libswscale context reading the same words as RGBA.
//
//   build/bench_unpack [rounds]
//
// Rounds alternate ours and the peer; prints the median milliseconds per
// frame of each and peer / ours (above 1.0 means ours is faster).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "platform/media/PixelFormats.h"
#include "platform/media/RowWorkers.h"
#include "platform/media/convert/FrameConverter.h"
#include "platform/media/convert/FrameUnpacker.h"
#include "platform/media/read/MovieReader.h"

namespace {

using namespace mh::media;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFramesPerRound = 8;

constexpr uint32_t Code(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

FramePtr MakeFrame(AVPixelFormat format) {
  FramePtr f(av_frame_alloc());
  f->format = format;
  f->width = kWidth;
  f->height = kHeight;
  if (av_frame_get_buffer(f.get(), 0) < 0) std::abort();
  return f;
}

// A random picture of codes within each component's depth, packed into
// `layout` by FrameConverter as a host would hold it.
std::vector<uint8_t> Packed(uint32_t layout, AVPixelFormat planar, int* bytesPerRow) {
  FramePtr f = MakeFrame(planar);
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(planar);
  std::mt19937 rng(7);
  for (AVBufferRef* b : f->buf)
    if (b) std::memset(b->data, 0, b->size);
  for (int c = 0; c < d->nb_components; ++c) {
    const int w = (c == 1 || c == 2) ? AV_CEIL_RSHIFT(kWidth, d->log2_chroma_w) : kWidth;
    const int h = (c == 1 || c == 2) ? AV_CEIL_RSHIFT(kHeight, d->log2_chroma_h) : kHeight;
    std::vector<uint32_t> row(static_cast<size_t>(w));
    for (int y = 0; y < h; ++y) {
      for (uint32_t& v : row) v = rng() & ((1u << d->comp[c].depth) - 1);
      av_write_image_line2(row.data(), f->data, f->linesize, d, 0, y, c, w, 4);
    }
  }
  *bytesPerRow = BytesPerRowFor(layout, kWidth);
  std::vector<uint8_t> rows(size_t(*bytesPerRow) * kHeight + kBufferTailSlack);
  FrameConverter converter;
  if (converter.Convert(*f, layout, ConversionParams{}, rows.data(), *bytesPerRow) < 0)
    std::abort();
  return rows;
}

double MillisecondsPerFrame(const std::function<void()>& once) {
  const auto start = Clock::now();
  for (int i = 0; i < kFramesPerRound; ++i) once();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kFramesPerRound;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Compare(const char* name, const char* peerName, int rounds, const std::function<void()>& ours,
             const std::function<void()>& peer) {
  ours();  // warm-up: first-touch page faults, contexts, thread wake-up
  peer();
  std::vector<double> a, b;
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      a.push_back(MillisecondsPerFrame(ours));
      b.push_back(MillisecondsPerFrame(peer));
    } else {
      b.push_back(MillisecondsPerFrame(peer));
      a.push_back(MillisecondsPerFrame(ours));
    }
  }
  const double mine = Median(a), theirs = Median(b);
  std::printf("%-30s %8.3f   %-34s %8.3f   %6.2f\n", name, mine, peerName, theirs, theirs / mine);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const int threads = static_cast<int>(RowWorkers::Shared().parts());
  std::printf("%dx%d, median ms per frame of %d rounds (%d row workers)\n", kWidth, kHeight, rounds,
              threads);
  std::printf("%-30s %8s   %-34s %8s   %6s\n", "FrameUnpacker", "ms", "peer", "ms", "peer/ours");
  FrameUnpacker unpacker;
  const UnpackParams params;

  {  // 'v210' into ProRes's 4:2:2 10-bit frame, against FFmpeg's 'v210' decoder.
    int bpr = 0;
    const std::vector<uint8_t> rows = Packed(Code("v210"), AV_PIX_FMT_YUV422P10LE, &bpr);
    FramePtr dst = MakeFrame(AV_PIX_FMT_YUV422P10LE);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_V210);
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    ctx->width = kWidth;
    ctx->height = kHeight;
    ctx->thread_count = threads;
    ctx->thread_type = FF_THREAD_SLICE;
    if (!codec || avcodec_open2(ctx.get(), codec, nullptr) < 0) return 1;
    PacketPtr packet(av_packet_alloc());
    if (av_new_packet(packet.get(), bpr * kHeight) < 0) return 1;
    std::memcpy(packet->data, rows.data(), size_t(bpr) * kHeight);
    FramePtr decoded(av_frame_alloc());
    Compare(
        "v210 -> yuv422p10le", "libavcodec v210 decoder", rounds,
        [&] {
          if (unpacker.Unpack(rows.data(), bpr, Code("v210"), kWidth, kHeight, params, dst.get()) <
              0)
            std::abort();
        },
        [&] {
          if (avcodec_send_packet(ctx.get(), packet.get()) < 0 ||
              avcodec_receive_frame(ctx.get(), decoded.get()) < 0)
            std::abort();
          av_frame_unref(decoded.get());
        });
    // Into HEVC's 4:2:0 10-bit frame: the decoder and one libswscale context
    // from its frame.
    FramePtr dst420 = MakeFrame(AV_PIX_FMT_YUV420P10LE);
    SwsPtr sws(sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUV422P10LE, kWidth, kHeight,
                              AV_PIX_FMT_YUV420P10LE, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!sws) return 1;
    Compare(
        "v210 -> yuv420p10le", "v210 decoder + swscale", rounds,
        [&] {
          if (unpacker.Unpack(rows.data(), bpr, Code("v210"), kWidth, kHeight, params,
                              dst420.get()) < 0)
            std::abort();
        },
        [&] {
          if (avcodec_send_packet(ctx.get(), packet.get()) < 0 ||
              avcodec_receive_frame(ctx.get(), decoded.get()) < 0)
            std::abort();
          sws_scale(sws.get(), decoded->data, decoded->linesize, 0, kHeight, dst420->data,
                    dst420->linesize);
          av_frame_unref(decoded.get());
        });
  }

  {  // '2vuy' into H.264's 8-bit frames, against one libswscale context.
    int bpr = 0;
    const std::vector<uint8_t> rows = Packed(Code("2vuy"), AV_PIX_FMT_YUV422P, &bpr);
    for (AVPixelFormat target : {AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV420P}) {
      FramePtr dst = MakeFrame(target);
      SwsPtr sws(sws_getContext(kWidth, kHeight, AV_PIX_FMT_UYVY422, kWidth, kHeight, target,
                                SWS_BICUBIC, nullptr, nullptr, nullptr));
      if (!sws) return 1;
      const uint8_t* in[4] = {rows.data()};
      const int stride[4] = {bpr};
      const std::string name = std::string("2vuy -> ") + av_get_pix_fmt_name(target);
      const std::string peer = std::string("swscale uyvy422 -> ") + av_get_pix_fmt_name(target);
      Compare(
          name.c_str(), peer.c_str(), rounds,
          [&] {
            if (unpacker.Unpack(rows.data(), bpr, Code("2vuy"), kWidth, kHeight, params,
                                dst.get()) < 0)
              std::abort();
          },
          [&] { sws_scale(sws.get(), in, stride, 0, kHeight, dst->data, dst->linesize); });
    }
  }

  {  // 'b64a' into ProRes 4444's frame, against one libswscale context from the
     // same words read as big-endian RGBA (the channel order FFmpeg has).
    int bpr = 0;
    const std::vector<uint8_t> rows = Packed(Code("b64a"), AV_PIX_FMT_GBRAP16LE, &bpr);
    FramePtr dst = MakeFrame(AV_PIX_FMT_YUVA444P10LE);
    SwsPtr sws(sws_getContext(kWidth, kHeight, AV_PIX_FMT_RGBA64BE, kWidth, kHeight,
                              AV_PIX_FMT_YUVA444P10LE, SWS_BICUBIC | SWS_ACCURATE_RND, nullptr,
                              nullptr, nullptr));
    if (!sws) return 1;
    const uint8_t* in[4] = {rows.data()};
    const int stride[4] = {bpr};
    Compare(
        "b64a -> yuva444p10le", "swscale rgba64be -> yuva444p10le", rounds,
        [&] {
          if (unpacker.Unpack(rows.data(), bpr, Code("b64a"), kWidth, kHeight, params, dst.get()) <
              0)
            std::abort();
        },
        [&] { sws_scale(sws.get(), in, stride, 0, kHeight, dst->data, dst->linesize); });
  }
  return 0;
}
