#pragma once
// From the delivered pixel layouts into an encoder's frame: the reverse of
// FrameConverter. Keeps its scaler between calls; one per writer.

#include <cstdint>

#include "platform/media/FFmpegPtr.h"

namespace mh::media {

struct UnpackParams {
  int matrix = 1;               // QuickTime matrix code between Y'CbCr and RGB
  int v216Bits = 16;            // significant bits of 'v216' source codes
  bool fullRangeYCbCr = false;  // the target Y'CbCr frame holds full-range codes
};

class FrameUnpacker {
 public:
  // Writes the picture held in `height` rows of `bytesPerRow` bytes at `src`,
  // in the delivered layout `format`, into `dst`, an allocated frame of the
  // same size in the encoder's pixel format. 0 or a negative AVERROR.
  int Unpack(const uint8_t* src, int bytesPerRow, uint32_t format, int width, int height,
             const UnpackParams& params, AVFrame* dst);

 private:
  SwsPtr sws_;
};

}  // namespace mh::media
