// Decoders on the reader's picture buffers: the same pixels as on
// libavcodec's own, buffers used again rather than made per picture, and a
// picture still held when its decoder goes keeps its memory.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "MediaTestSupport.h"
#include "platform/media/FFmpegPtr.h"
#include "platform/media/read/PictureBuffers.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace mh::media {
namespace {

using test::TempDir;

struct Case {
  const char* name;
  int width, height;
  const char* encode;  // ffmpeg output arguments
};

// Odd sizes, so that the planes' padding and alignment differ from the
// picture's; frame-threaded and slice-threaded codecs; a palette, which stays
// on libavcodec's buffers.
const Case kCases[] = {
    {"ProRes 4:2:2 10-bit", 37, 21, "-c:v prores_ks -pix_fmt yuv422p10le"},
    {"ProRes 4444 with alpha", 35, 19, "-c:v prores_ks -profile:v 4 -pix_fmt yuva444p10le"},
    {"H.264 with B-frames", 66, 38, "-c:v libx264 -preset veryfast -bf 2 -g 6 -pix_fmt yuv420p"},
    {"PNG with alpha", 33, 7, "-c:v png -pix_fmt rgba"},
    {"PNG palette", 31, 9, "-c:v png -pix_fmt pal8"},
    {"Motion JPEG", 35, 19, "-c:v mjpeg -pix_fmt yuvj422p"},
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr int kFrames = 40;
constexpr int kThreads = 3;

// The visible bytes of every plane (and a palette) of two pictures agree.
void ExpectSamePixels(const AVFrame& a, const AVFrame& b, const std::string& what) {
  ASSERT_EQ(a.format, b.format) << what;
  ASSERT_EQ(a.width, b.width) << what;
  ASSERT_EQ(a.height, b.height) << what;
  const auto format = static_cast<AVPixelFormat>(a.format);
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  ASSERT_NE(d, nullptr);
  if (d->flags & AV_PIX_FMT_FLAG_PAL) {
    EXPECT_EQ(std::memcmp(a.data[1], b.data[1], AVPALETTE_SIZE), 0) << what << ": palette";
  }
  const int planes = (d->flags & AV_PIX_FMT_FLAG_PAL) ? 1 : av_pix_fmt_count_planes(format);
  for (int p = 0; p < planes; ++p) {
    const int bytes = av_image_get_linesize(format, a.width, p);
    const bool chroma = p == 1 || p == 2;
    const int rows = chroma ? AV_CEIL_RSHIFT(a.height, d->log2_chroma_h) : a.height;
    for (int y = 0; y < rows; ++y)
      ASSERT_EQ(std::memcmp(a.data[p] + ptrdiff_t(y) * a.linesize[p],
                            b.data[p] + ptrdiff_t(y) * b.linesize[p], size_t(bytes)),
                0)
          << what << ": plane " << p << ", row " << y;
  }
}

class PictureBuffersTest : public ::testing::TestWithParam<Case> {};

TEST_P(PictureBuffersTest, DecodesTheSamePixelsInBuffersUsedAgain) {
  const Case& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("movie.mov");
  ASSERT_TRUE(test::Ffmpeg("-f lavfi -i testsrc2=size=" + std::to_string(c.width) + "x" +
                               std::to_string(c.height) + ":rate=25 -frames:v " +
                               std::to_string(kFrames) + " " + c.encode,
                           path));
  // libavcodec's own buffers, one thread.
  const std::vector<FramePtr> reference = test::DecodeAll(path);
  ASSERT_EQ(reference.size(), size_t{kFrames});

  AVFormatContext* raw = nullptr;
  ASSERT_GE(avformat_open_input(&raw, path.c_str(), nullptr, nullptr), 0);
  FormatContextPtr format(raw);
  ASSERT_GE(avformat_find_stream_info(raw, nullptr), 0);
  const int stream = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  ASSERT_GE(stream, 0);
  const AVCodecParameters* par = raw->streams[stream]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  CodecContextPtr decoder(avcodec_alloc_context3(codec));
  ASSERT_GE(avcodec_parameters_to_context(decoder.get(), par), 0);
  decoder->pkt_timebase = raw->streams[stream]->time_base;
  decoder->thread_count = kThreads;
  decoder->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  UsePictureBuffers(decoder.get());
  ASSERT_GE(avcodec_open2(decoder.get(), codec, nullptr), 0);

  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  FramePtr last;
  std::set<const uint8_t*> buffers;
  size_t n = 0;
  auto drain = [&] {
    while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
      ASSERT_LT(n, reference.size());
      ExpectSamePixels(*reference[n], *frame, std::string(c.name) + ", frame " + std::to_string(n));
      buffers.insert(frame->data[0]);
      ++n;
      last.reset(av_frame_clone(frame.get()));
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(raw, packet.get()) >= 0) {
    if (packet->stream_index == stream) {
      ASSERT_GE(avcodec_send_packet(decoder.get(), packet.get()), 0);
      drain();
    }
    av_packet_unref(packet.get());
  }
  avcodec_send_packet(decoder.get(), nullptr);
  drain();
  ASSERT_EQ(n, reference.size());
  // A buffer per picture in flight, not one per picture decoded.
  EXPECT_LE(buffers.size(), size_t{kFrames / 2}) << c.name;

  // The last picture, still held, outlives its decoder and its pools.
  decoder.reset();
  ASSERT_NE(last, nullptr);
  ExpectSamePixels(*reference.back(), *last, std::string(c.name) + ", after its decoder");
}

INSTANTIATE_TEST_SUITE_P(Codecs, PictureBuffersTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

}  // namespace
}  // namespace mh::media
