// Conversion throughput of Image::ConvertTo beside libswscale on the closest
// equivalent conversion, same frame size, same run. Prints megapixels per
// second for both and their ratio. No target: the figures are the output.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "image/Image.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr double kMinSeconds = 1.0;

// Runs `once` repeatedly for at least kMinSeconds; returns megapixels/second.
double Rate(const std::function<void()>& once) {
  once();  // warm-up: first-touch page faults and lazy allocations
  using Clock = std::chrono::steady_clock;
  int runs = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    once();
    ++runs;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < kMinSeconds || runs < 3);
  return runs * double(kWidth) * kHeight / elapsed / 1e6;
}

void FillRandom(mh::Image& im, uint32_t seed) {
  std::mt19937 rng(seed);
  for (int64_t i = 0; i < im.BlockSize(); ++i) im.rows[0][i] = static_cast<uint8_t>(rng());
}

// Codes within the nominal ranges, written through the accessors.
void FillYCbCr(mh::Image& im, uint32_t seed) {
  std::mt19937 rng(seed);
  for (int y = 0; y < im.height; ++y) {
    for (int x = 0; x < im.width; ++x) {
      mh::Pixel p;
      p.y = static_cast<int32_t>(im.yLow + rng() % (im.yHigh - im.yLow + 1));
      p.cb = static_cast<int32_t>(im.cbLow + rng() % (im.cbHigh - im.cbLow + 1));
      p.cr = static_cast<int32_t>(im.crLow + rng() % (im.crHigh - im.crLow + 1));
      im.SetRawPixel(x, y, p);
    }
  }
}

double SwsRate(AVPixelFormat from, AVPixelFormat to) {
  SwsContext* sws = sws_getContext(kWidth, kHeight, from, kWidth, kHeight, to, SWS_POINT, nullptr,
                                   nullptr, nullptr);
  if (!sws) return 0;
  uint8_t* src[4];
  int srcStride[4];
  uint8_t* dst[4];
  int dstStride[4];
  if (av_image_alloc(src, srcStride, kWidth, kHeight, from, 64) < 0) return 0;
  if (av_image_alloc(dst, dstStride, kWidth, kHeight, to, 64) < 0) return 0;
  std::mt19937 rng(3);
  const int srcBytes = av_image_get_buffer_size(from, kWidth, kHeight, 64);
  for (int i = 0; i < srcBytes; ++i) src[0][i] = static_cast<uint8_t>(rng());
  // High-depth planar input: keep samples within their depth.
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(from);
  if (desc && desc->comp[0].depth > 8 && desc->comp[0].depth < 16) {
    for (int plane = 0; plane < 3; ++plane) {
      const int h = plane == 0 ? kHeight : AV_CEIL_RSHIFT(kHeight, desc->log2_chroma_h);
      for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<uint16_t*>(src[plane] + y * srcStride[plane]);
        for (int x = 0; x < srcStride[plane] / 2; ++x) row[x] &= (1 << desc->comp[0].depth) - 1;
      }
    }
  }
  const double rate = Rate([&] { sws_scale(sws, src, srcStride, 0, kHeight, dst, dstStride); });
  av_freep(&src[0]);
  av_freep(&dst[0]);
  sws_freeContext(sws);
  return rate;
}

struct Case {
  const char* ours;
  mh::PixelType from, to;
  bool ycbcrSource;
  const char* peer;
  AVPixelFormat peerFrom, peerTo;
};

}  // namespace

int main() {
  const Case cases[] = {
      {"RGB8 -> CbYCrY8", mh::RGB8, mh::CbYCrY8, false, "rgb24 -> uyvy422", AV_PIX_FMT_RGB24,
       AV_PIX_FMT_UYVY422},
      {"CbYCrY8 -> BGRA8", mh::CbYCrY8, mh::BGRA8, true, "uyvy422 -> bgra", AV_PIX_FMT_UYVY422,
       AV_PIX_FMT_BGRA},
      {"CbYCrY10Packed -> RGB16", mh::CbYCrY10Packed, mh::RGB16, true, "yuv422p10le -> rgb48le",
       AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_RGB48LE},
      {"YCbCr16 -> CbYCrY8", mh::YCbCr16, mh::CbYCrY8, true, "yuv444p16le -> uyvy422",
       AV_PIX_FMT_YUV444P16LE, AV_PIX_FMT_UYVY422},
  };
  std::printf("%dx%d frame, megapixels per second (higher is faster)\n", kWidth, kHeight);
  std::printf("%-26s %10s   %-24s %10s   %8s\n", "ConvertTo", "MP/s", "libswscale", "MP/s",
              "ours/sws");
  for (const Case& c : cases) {
    mh::Image src;
    mh::Image dst;
    if (!src.Resize(kWidth, kHeight, c.from) || !dst.Resize(kWidth, kHeight, c.to)) {
      std::fprintf(stderr, "allocation failed for %s\n", c.ours);
      return 1;
    }
    if (c.ycbcrSource) {
      FillYCbCr(src, 1);
    } else {
      FillRandom(src, 1);
    }
    const double ours = Rate([&] { src.ConvertTo(dst); });
    const double peer = SwsRate(c.peerFrom, c.peerTo);
    std::printf("%-26s %10.1f   %-24s %10.1f   %8.3f\n", c.ours, ours, c.peer, peer,
                peer > 0 ? ours / peer : 0.0);
    std::fflush(stdout);
  }
  return 0;
}
