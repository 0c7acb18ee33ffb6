#pragma once
// Converts decoded frames into the delivered CoreVideo layouts: through
// swscale where FFmpeg has the layout, through our own row packers (from a
// planar frame) where it has not. Keeps its scaler and planar scratch frame
// between calls; one converter per reader, not shared between threads.

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/media/FFmpegPtr.h"
#include "platform/media/convert/Scaler.h"

namespace mh::media {

struct MovieInfo;
struct DeliveredFormat;

struct ConversionParams {
  // QuickTime matrix code (1 = 709, 6 = 601, 7 = 240M, 9 = 2020) used between
  // Y'CbCr and RGB.
  int matrix = 6;
  // Significant bits of 'v216' codes (right-aligned): 10, 12, 14 or 16.
  int v216Bits = 16;
  // The movie's Y'CbCr codes are full range; what a frame says of its own
  // range comes first.
  bool fullRange = false;
  // The movie's chroma location (FFmpeg's codes, 0 unspecified) and whether
  // it says its pictures are two fields; what a frame says of itself comes
  // first.
  int chromaLocation = 0;
  bool fields = false;
};

// The conversion a movie's frames get: its own matrix, or when it has none
// Rec. 601 below 720 × 480 and Rec. 709 from there on; 'v216' at the file's
// 'sgbt' when it is one of 10, 12, 14, 16, otherwise at the source depth
// rounded up to one of those; the movie's code range, chroma location and
// fields.
ConversionParams ConversionFor(const MovieInfo& info);

class FrameConverter {
 public:
  // Writes `frame` (all of it: crop before) as `format` into `height` rows of
  // `bytesPerRow` bytes at `dst`, which must reach kBufferTailSlack bytes past
  // the last row; bytes past the pixels of a row are zeroed.
  // The Y'CbCr layouts are delivered in video range: full-range codes are
  // scaled into it exactly, video-range codes kept as they are. Y'CbCr to RGB
  // or grey maps through `params.matrix` from the frame's code range to full
  // range.
  // Returns 0 or a negative AVERROR.
  int Convert(const AVFrame& frame, uint32_t format, const ConversionParams& params, uint8_t* dst,
              int bytesPerRow);

 private:
  int ConvertCodes(const AVFrame& frame, const DeliveredFormat& format,
                   const ConversionParams& params, uint8_t* dst, int bytesPerRow);
  // Called on a row worker for each band of rows [top, top + rows) a banded
  // conversion has finished.
  using BandDone = std::function<void(int top, int rows)>;
  // Converts `frame` into `target` at data/linesize. When it converts in
  // bands and `bandDone` is given, calls it for each band and sets
  // *bandsDone.
  int Scale(const AVFrame& frame, AVPixelFormat target, const ConversionParams& params,
            uint8_t* const data[4], const int linesize[4], const BandDone& bandDone = nullptr,
            bool* bandsDone = nullptr);
  // Makes ranged_ a copy of the full-range Y'CbCr `frame` in video range.
  int VideoRange(const AVFrame& frame);
  // Gives `view` the planes of the planar 4:2:0 `frame` with its chroma
  // interpolated onto every row (in upsampled_) as the layout `full`.
  int UpsampleChroma(const AVFrame& frame, AVPixelFormat full, const ConversionParams& params,
                     AVFrame* view);

  CachedScaler whole_;
  std::vector<CachedScaler> bands_;  // one context per band of a banded conversion
  FramePtr planar_;
  FramePtr ranged_;
  std::vector<uint16_t> rangeTables_[2];  // luma, chroma; for the depth last used
  FramePtr upsampled_;
  std::vector<uint8_t> chromaScratch_;  // blended chroma rows, one pair per row worker
};

}  // namespace mh::media
