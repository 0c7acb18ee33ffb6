#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "media/MediaTestSupport.h"
#include "platform/media/FourCC.h"
#include "platform/media/PixelFormats.h"
#include "platform/media/convert/B64aKernel.h"
#include "platform/media/convert/FrameConverter.h"
#include "platform/media/convert/Scaler.h"
#include "platform/media/read/MovieReader.h"

namespace mh::media {
namespace {

constexpr uint32_t kB64a = FourCC("b64a");

// The sample rows of a test frame: random codes, then the extremes that
// drive every channel into its clipping (codes outside the nominal range
// included), then codes drawn from the extremes alone.
enum class Fill { kRandom, kZero, kMax, kLumaMaxChromaZero, kLumaMaxCbZeroCrMax, kLumaZeroChromaMax,
                  kRandomExtremes };
constexpr Fill kRows[] = {Fill::kRandom,
                          Fill::kZero,
                          Fill::kMax,
                          Fill::kLumaMaxChromaZero,
                          Fill::kLumaMaxCbZeroCrMax,
                          Fill::kLumaZeroChromaMax,
                          Fill::kRandomExtremes};

FramePtr MakeFrame(AVPixelFormat format, int width, bool fullRange, uint32_t seed) {
  FramePtr f(av_frame_alloc());
  f->format = format;
  f->width = width;
  f->height = int(std::size(kRows));
  f->color_range = fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  const uint16_t top = uint16_t((1u << d->comp[0].depth) - 1);
  std::mt19937 rng(seed);
  for (int y = 0; y < f->height; ++y) {
    for (int plane = 0; plane < d->nb_components; ++plane) {
      auto* row = reinterpret_cast<uint16_t*>(f->data[plane] + y * f->linesize[plane]);
      for (int x = 0; x < width; ++x) {
        const bool luma = plane == 0, alpha = plane == 3, cr = plane == 2;
        uint16_t v = 0;
        switch (kRows[y]) {
          case Fill::kRandom: v = uint16_t(rng() & top); break;
          case Fill::kZero: v = 0; break;
          case Fill::kMax: v = top; break;
          case Fill::kLumaMaxChromaZero: v = luma || alpha ? top : 0; break;
          case Fill::kLumaMaxCbZeroCrMax: v = luma || alpha || cr ? top : 0; break;
          case Fill::kLumaZeroChromaMax: v = luma ? 0 : top; break;
          case Fill::kRandomExtremes: v = (rng() & 1) ? top : 0; break;
        }
        row[x] = v;
      }
    }
  }
  return f;
}

// What the helper delivered before the kernel: libswscale into planar 16-bit
// RGB with alpha, with the flags of its conversions towards RGB, then each
// pixel's words in 'b64a' order, big-endian; padding zeroed.
std::vector<uint8_t> Reference(const AVFrame& f, const ConversionParams& params, int bytesPerRow) {
  FramePtr planar(av_frame_alloc());
  planar->format = AV_PIX_FMT_GBRAP16LE;
  planar->width = f.width;
  planar->height = f.height;
  EXPECT_EQ(av_frame_get_buffer(planar.get(), 0), 0);
  // A sentinel alpha shows whether swscale writes alpha for a source without.
  for (int y = 0; y < f.height; ++y)
    for (int x = 0; x < f.width; ++x)
      reinterpret_cast<uint16_t*>(planar->data[3] + y * planar->linesize[3])[x] = 0x1234;
  CachedScaler scaler;
  const bool full = f.color_range == AVCOL_RANGE_JPEG;
  SwsContext* sws = scaler.Get({f.width, f.height, AVPixelFormat(f.format), AV_PIX_FMT_GBRAP16LE,
                                SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_BITEXACT,
                                full, true, params.matrix});
  EXPECT_NE(sws, nullptr);
  EXPECT_EQ(sws_scale(sws, f.data, f.linesize, 0, f.height, planar->data, planar->linesize),
            f.height);
  std::vector<uint8_t> out(size_t(bytesPerRow) * size_t(f.height), 0);
  for (int y = 0; y < f.height; ++y) {
    auto sample = [&](int plane, int x) {
      return reinterpret_cast<const uint16_t*>(planar->data[plane] + y * planar->linesize[plane])[x];
    };
    for (int x = 0; x < f.width; ++x) {
      const uint16_t words[4] = {sample(3, x), sample(2, x), sample(0, x), sample(1, x)};
      uint8_t* p = out.data() + size_t(y) * size_t(bytesPerRow) + 8 * size_t(x);
      for (int i = 0; i < 4; ++i) p[2 * i] = uint8_t(words[i] >> 8), p[2 * i + 1] = uint8_t(words[i]);
    }
  }
  return out;
}

struct Case {
  const char* format;
  int matrix;  // QuickTime code: 1 Rec. 709, 6 Rec. 601, 7 SMPTE 240M, 9 Rec. 2020
  bool fullRange;
};

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const char* format : {"yuv444p10le", "yuva444p10le", "yuv444p12le", "yuva444p12le"})
    for (int matrix : {1, 6, 7, 9})
      for (bool full : {false, true}) cases.push_back({format, matrix, full});
  return cases;
}

// Widths that run the 16- and 8-pixel vector bodies and every length of the
// scalar tail after them, alone and behind a full HD row.
constexpr int kWidths[] = {1, 7, 8, 15, 16, 17, 24, 31, 33, 1921};

// The whole conversion, and the kernel with each instruction set on its own,
// against libswscale byte for byte, for every source layout the kernel takes,
// matrix and code range.
TEST(B64aKernel, EqualsSwscaleForEveryLayoutMatrixAndRange) {
  uint32_t seed = 1;
  for (const Case& c : AllCases()) {
    const AVPixelFormat format = av_get_pix_fmt(c.format);
    ConversionParams params;
    params.matrix = c.matrix;
    params.fullRange = c.fullRange;
    const std::optional<B64aConversion> conversion =
        B64aConversionFor(format, SwsColorspaceFor(c.matrix), c.fullRange);
    ASSERT_TRUE(conversion.has_value()) << c.format;  // else swscale would have done it all
    for (int width : kWidths) {
      SCOPED_TRACE(std::string(c.format) + " matrix " + std::to_string(c.matrix) +
                   (c.fullRange ? " full" : " video") + " width " + std::to_string(width));
      FramePtr f = MakeFrame(format, width, c.fullRange, seed++);
      const int bpr = BytesPerRowFor(kB64a, width);
      const std::vector<uint8_t> want = Reference(*f, params, bpr);

      std::vector<uint8_t> got(want.size() + kBufferTailSlack, 0xEE);
      FrameConverter converter;
      ASSERT_EQ(converter.Convert(*f, kB64a, params, got.data(), bpr), 0);
      got.resize(want.size());
      for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(got[i], want[i]) << "row " << i / size_t(bpr) << " byte " << i % size_t(bpr);

      for (VectorUnit unit : {VectorUnit::kSsse3, VectorUnit::kAvx2}) {
        for (int y = 0; y < f->height; ++y) {
          auto row = [&](int plane) {
            return reinterpret_cast<const uint16_t*>(f->data[plane] + y * f->linesize[plane]);
          };
          std::vector<uint8_t> out(size_t(bpr), 0xEE);
          const int done = ConvertB64aRowWith(unit, *conversion, row(0), row(1), row(2),
                                              conversion->alpha ? row(3) : nullptr, width,
                                              out.data());
          if (done < 0) break;  // the processor lacks it
          ASSERT_LE(done, width);
          for (size_t i = 0; i < 8 * size_t(done); ++i)
            ASSERT_EQ(out[i], want[size_t(y * bpr) + i])
                << (unit == VectorUnit::kAvx2 ? "avx2" : "ssse3") << " row " << y << " byte " << i;
          for (size_t i = 8 * size_t(done); i < out.size(); ++i)
            ASSERT_EQ(out[i], 0xEE) << "written past the pixels it reports, byte " << i;
        }
      }
    }
  }
}

// Pictures as the ProRes decoder gives them (its own layout, range and
// metadata), with and without alpha, 1080 rows wide enough that swscale
// would have converted them in bands: the helper's rows equal swscale's.
TEST(B64aKernel, DecodedProRes4444EqualsSwscale) {
  test::TempDir dir;
  struct Movie {
    const char* name;
    const char* pixFmt;
  } movies[] = {{"alpha.mov", "yuva444p10le"}, {"opaque.mov", "yuv444p10le"}};
  for (const Movie& m : movies) {
    SCOPED_TRACE(m.name);
    const std::string path = dir.File(m.name);
    ASSERT_TRUE(test::Ffmpeg(std::string("-f lavfi -i testsrc2=size=1922x1080:rate=25 -frames:v 2 "
                                         "-c:v prores_ks -profile:v 4 -pix_fmt ") +
                                 m.pixFmt,
                             path));
    const std::vector<FramePtr> frames = test::DecodeAll(path);
    ASSERT_EQ(frames.size(), 2u);
    for (const FramePtr& f : frames) {
      ASSERT_NE(B64aSourceFor(AVPixelFormat(f->format)), nullptr)
          << av_get_pix_fmt_name(AVPixelFormat(f->format));
      for (int matrix : {1, 6}) {
        ConversionParams params;
        params.matrix = matrix;
        const int bpr = BytesPerRowFor(kB64a, f->width);
        const std::vector<uint8_t> want = Reference(*f, params, bpr);
        std::vector<uint8_t> got(want.size() + kBufferTailSlack);
        FrameConverter converter;
        ASSERT_EQ(converter.Convert(*f, kB64a, params, got.data(), bpr), 0);
        got.resize(want.size());
        ASSERT_TRUE(got == want) << "matrix " << matrix;
      }
    }
  }
}

// The layouts swscale keeps: other depths, subsampled chroma, RGB.
TEST(B64aKernel, TakesOnlyItsSourceLayouts) {
  for (const char* format : {"yuv444p10le", "yuva444p10le", "yuv444p12le", "yuva444p12le"})
    EXPECT_NE(B64aSourceFor(av_get_pix_fmt(format)), nullptr) << format;
  for (const char* format : {"yuv444p", "yuv444p16le", "yuv444p10be", "yuv422p10le",
                             "yuva422p12le", "yuv420p12le", "gbrap12le", "yuv444p14le"})
    EXPECT_FALSE(B64aConversionFor(av_get_pix_fmt(format), SWS_CS_ITU709, false).has_value())
        << format;
}

}  // namespace
}  // namespace mh::media
