#pragma once
// Converts decoded frames into the delivered CoreVideo layouts: through
// swscale where FFmpeg has the layout, through our own row packers (from a
// planar frame) where it has not. Keeps its scaler and planar scratch frame
// between calls; one converter per reader, not shared between threads.

#include <cstdint>
#include <vector>

#include "platform/media/FFmpegPtr.h"

namespace mh::media {

struct MovieInfo;

struct ConversionParams {
  // QuickTime matrix code (1 = 709, 6 = 601, 7 = 240M, 9 = 2020) used between
  // Y'CbCr and RGB.
  int matrix = 6;
  // Significant bits of 'v216' codes (right-aligned): 10, 12, 14 or 16.
  int v216Bits = 16;
};

// The conversion a movie's frames get: its own matrix, or when it has none
// Rec. 601 below 720 × 480 and Rec. 709 from there on; 'v216' at the file's
// 'sgbt' when it is one of 10, 12, 14, 16, otherwise at the source depth
// rounded up to one of those.
ConversionParams ConversionFor(const MovieInfo& info);

class FrameConverter {
 public:
  // Writes `frame` (all of it: crop before) as `format` into `height` rows of
  // `bytesPerRow` bytes at `dst`, which must reach kBufferTailSlack bytes past
  // the last row; bytes past the pixels of a row are zeroed.
  // Y'CbCr to Y'CbCr keeps the source's code range; Y'CbCr to RGB or grey
  // maps through `params.matrix` from the frame's code range to full range.
  // Returns 0 or a negative AVERROR.
  int Convert(const AVFrame& frame, uint32_t format, const ConversionParams& params, uint8_t* dst,
              int bytesPerRow);

 private:
  int Scale(const AVFrame& frame, AVPixelFormat target, const ConversionParams& params,
            uint8_t* const data[4], const int linesize[4]);

  SwsPtr sws_;
  std::vector<SwsPtr> bands_;  // one context per band of a banded conversion
  FramePtr planar_;
};

}  // namespace mh::media
