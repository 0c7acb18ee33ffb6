#include "platform/media/convert/FrameUnpacker.h"

#include "platform/media/PixelFormats.h"

namespace mh::media {

// Interim: the layouts FFmpeg has, through swscale in one piece.
int FrameUnpacker::Unpack(const uint8_t* src, int bytesPerRow, uint32_t format, int width,
                          int height, const UnpackParams&, AVFrame* dst) {
  const AVPixelFormat in = PixelFormatForCode(format);
  if (in == AV_PIX_FMT_NONE || !src || width != dst->width || height != dst->height)
    return AVERROR(EINVAL);
  sws_.reset(sws_getCachedContext(sws_.release(), width, height, in, width, height,
                                  static_cast<AVPixelFormat>(dst->format), SWS_BICUBIC, nullptr,
                                  nullptr, nullptr));
  if (!sws_) return AVERROR(EINVAL);
  const uint8_t* planes[4] = {src, nullptr, nullptr, nullptr};
  const int strides[4] = {bytesPerRow, 0, 0, 0};
  return sws_scale(sws_.get(), planes, strides, 0, height, dst->data, dst->linesize) == height
             ? 0
             : AVERROR(EINVAL);
}

}  // namespace mh::media
