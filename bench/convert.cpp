// Conversion throughput of Image::ConvertTo beside libswscale on the closest
// equivalent conversion, same frame size, same run; then the helper's frame
// conversions into delivered layouts that have a kernel of their own beside
// the libswscale path they replace, on one thread and spread over the row
// workers as the helper runs them. Prints megapixels per second for both and
// their ratio. No target: the figures are the output.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "image/Image.h"
#include "platform/media/FFmpegPtr.h"
#include "platform/media/FourCC.h"
#include "platform/media/PixelFormats.h"
#include "platform/media/RowWorkers.h"
#include "platform/media/convert/FrameConverter.h"
#include "platform/media/convert/Scaler.h"
#include "platform/media/read/MovieReader.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr double kMinSeconds = 1.0;

// Runs `once` repeatedly for at least kMinSeconds; returns megapixels/second
// of frames of `pixels`.
double Rate(const std::function<void()>& once, double pixels = double(kWidth) * kHeight) {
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
  return runs * pixels / elapsed / 1e6;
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

// A decoded picture of `format` with random codes within its depth.
mh::media::FramePtr RandomFrame(AVPixelFormat format, int width, int height) {
  mh::media::FramePtr f(av_frame_alloc());
  f->format = format;
  f->width = width;
  f->height = height;
  f->color_range = AVCOL_RANGE_MPEG;
  if (av_frame_get_buffer(f.get(), 64) < 0) return nullptr;
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  std::mt19937 rng(5);
  for (int plane = 0; plane < d->nb_components; ++plane)
    for (int y = 0; y < height; ++y) {
      auto* row = reinterpret_cast<uint16_t*>(f->data[plane] + y * f->linesize[plane]);
      for (int x = 0; x < width; ++x) row[x] = uint16_t(rng() & ((1u << d->comp[plane].depth) - 1));
    }
  return f;
}

// The path the kernel replaced: libswscale with the helper's flags towards
// RGB into planar 16-bit RGB with alpha, in bands of rows over the row
// workers (each band its own context), then the words in 'b64a' order.
class SwscaleB64a {
 public:
  explicit SwscaleB64a(const AVFrame& f) : bands_(mh::media::RowWorkers::Shared().parts()) {
    planar_.reset(av_frame_alloc());
    planar_->format = AV_PIX_FMT_GBRAP16LE;
    planar_->width = f.width;
    planar_->height = f.height;
    ok_ = av_frame_get_buffer(planar_.get(), 64) >= 0;
  }
  bool Run(const AVFrame& f, uint8_t* dst, int bytesPerRow) {
    if (!ok_) return false;
    mh::media::RowWorkers::Shared().Run(f.height, [&](unsigned part, int begin, int end) {
      SwsContext* sws = bands_[part].Get(
          {f.width, end - begin, AVPixelFormat(f.format), AV_PIX_FMT_GBRAP16LE,
           SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_BITEXACT, false, true, 1});
      const uint8_t* in[4];
      uint8_t* out[4];
      for (int i = 0; i < 4; ++i) {
        in[i] = f.data[i] ? f.data[i] + ptrdiff_t(begin) * f.linesize[i] : nullptr;
        out[i] = planar_->data[i] + ptrdiff_t(begin) * planar_->linesize[i];
      }
      if (!sws || sws_scale(sws, in, f.linesize, 0, end - begin, out, planar_->linesize) !=
                      end - begin) {
        ok_ = false;
        return;
      }
      for (int y = begin; y < end; ++y) {
        uint8_t* p = dst + ptrdiff_t(y) * bytesPerRow;
        auto row = [&](int plane) {
          return reinterpret_cast<const uint16_t*>(planar_->data[plane] + y * planar_->linesize[plane]);
        };
        const uint16_t *g = row(0), *b = row(1), *r = row(2), *a = row(3);
        for (int x = 0; x < f.width; ++x, p += 8) {
          const uint16_t words[4] = {a[x], r[x], g[x], b[x]};
          for (int i = 0; i < 4; ++i) p[2 * i] = uint8_t(words[i] >> 8), p[2 * i + 1] = uint8_t(words[i]);
        }
      }
    });
    return ok_;
  }

 private:
  std::vector<mh::media::CachedScaler> bands_;
  mh::media::FramePtr planar_;
  bool ok_ = true;
};

// 'b64a' from ProRes 4444's decoded layouts, 1080p and 4K: the helper's
// conversion beside the libswscale path it replaced, each on the calling
// thread alone and over the row workers.
int DeliveredRows() {
  struct Row {
    const char* name;
    AVPixelFormat format;
    int width, height;
  };
  const Row rows[] = {
      {"yuva444p12le 1080p", AV_PIX_FMT_YUVA444P12LE, 1920, 1080},
      {"yuv444p10le 1080p", AV_PIX_FMT_YUV444P10LE, 1920, 1080},
      {"yuva444p12le 4K", AV_PIX_FMT_YUVA444P12LE, 3840, 2160},
  };
  const uint32_t b64a = mh::media::FourCC("b64a");
  std::printf("\n-> 'b64a' (Rec. 709, video range), megapixels per second; threads: 1 or the "
              "%u row workers\n", mh::media::RowWorkers::Shared().parts());
  std::printf("%-20s %8s %10s %10s %10s %10s %9s\n", "source", "threads", "helper", "swscale",
              "helper ms", "sws ms", "ours/sws");
  for (const Row& r : rows) {
    mh::media::FramePtr f = RandomFrame(r.format, r.width, r.height);
    if (!f) return 1;
    const int bpr = mh::media::BytesPerRowFor(b64a, r.width);
    std::vector<uint8_t> dst(size_t(bpr) * size_t(r.height) + mh::media::kBufferTailSlack);
    mh::media::ConversionParams params;
    params.matrix = 1;
    mh::media::FrameConverter converter;
    SwscaleB64a peer(*f);
    const double pixels = double(r.width) * r.height;
    for (bool alone : {true, false}) {
      bool ok = true;
      auto once = [&](bool ours) {
        mh::media::RowWorkers::Alone one(alone);
        ok = ok && (ours ? converter.Convert(*f, b64a, params, dst.data(), bpr) == 0
                         : peer.Run(*f, dst.data(), bpr));
      };
      const double ours = Rate([&] { once(true); }, pixels);
      const double sws = Rate([&] { once(false); }, pixels);
      if (!ok) {
        std::fprintf(stderr, "conversion failed for %s\n", r.name);
        return 1;
      }
      std::printf("%-20s %8s %10.1f %10.1f %10.2f %10.2f %9.3f\n", r.name, alone ? "1" : "workers",
                  ours, sws, pixels / ours / 1e3, pixels / sws / 1e3, ours / sws);
      std::fflush(stdout);
    }
  }
  return 0;
}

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
  return DeliveredRows();
}
