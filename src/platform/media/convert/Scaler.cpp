/*
 * Keeps the two costly things a same-size libswscale conversion needs, a frame buffer and an
 * initialised context, and rebuilds either only when its geometry, format or settings differ from
 * the last request. The small lookups beside them turn matrix codes and pixel formats into the
 * values such a request is made of.
 */
#include "platform/media/convert/Scaler.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace mh::media {

int SwsColorspaceFor(int quickTimeMatrix) {
  switch (quickTimeMatrix) {
    case 1: return SWS_CS_ITU709;
    case 7: return SWS_CS_SMPTE240M;
    case 9: return SWS_CS_BT2020;
    default: return SWS_CS_ITU601;
  }
}

// `*full` is only ever set to true here, so the caller must give it a starting value.
AVPixelFormat WithoutJpegRange(AVPixelFormat format, bool* full) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P: *full = true; return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: *full = true; return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: *full = true; return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: *full = true; return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: *full = true; return AV_PIX_FMT_YUV411P;
    default: return format;
  }
}

// Requiring three components rules out grey, with or without alpha; a null descriptor gives false.
bool IsYCbCr(const AVPixFmtDescriptor* d) {
  return d && !(d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BAYER)) &&
         d->nb_components >= 3;
}

int ReserveFrame(FramePtr& frame, int width, int height, AVPixelFormat format) {
  // A reused frame still holds the samples and properties of its last use.
  if (frame && frame->width == width && frame->height == height && frame->format == format)
    return 0;
  frame.reset(av_frame_alloc());
  if (!frame) return AVERROR(ENOMEM);
  frame->width = width;
  frame->height = height;
  frame->format = format;
  // On failure the frame is dropped; kept, its geometry would match next time and pass for one
  // with buffers.
  if (const int status = av_frame_get_buffer(frame.get(), 64); status < 0) {
    frame.reset();
    return status;
  }
  return 0;
}

SwsContext* CachedScaler::Get(const Setup& setup) {
  // `setup_` counts only while `sws_` is set, so a failed build is tried again. The context stays
  // owned here, and a different setup frees it.
  if (sws_ && setup == setup_) return sws_.get();
  sws_.reset(sws_alloc_context());
  if (!sws_) return nullptr;
  SwsContext* s = sws_.get();
  const bool ok = av_opt_set_int(s, "srcw", setup.width, 0) >= 0 &&
                  av_opt_set_int(s, "srch", setup.height, 0) >= 0 &&
                  av_opt_set_int(s, "src_format", setup.from, 0) >= 0 &&
                  av_opt_set_int(s, "dstw", setup.width, 0) >= 0 &&
                  av_opt_set_int(s, "dsth", setup.height, 0) >= 0 &&
                  av_opt_set_int(s, "dst_format", setup.to, 0) >= 0 &&
                  av_opt_set_int(s, "sws_flags", setup.flags, 0) >= 0 &&
                  av_opt_set_int(s, "src_range", setup.fromFull ? 1 : 0, 0) >= 0 &&
                  av_opt_set_int(s, "dst_range", setup.toFull ? 1 : 0, 0) >= 0 &&
                  sws_init_context(s, nullptr, nullptr) >= 0;
  if (!ok) {
    sws_.reset();
    return nullptr;
  }
  // The matrix only matters between Y'CbCr and RGB; libswscale ignores it
  // otherwise. The ranges are those the context was made with.
  const int* coefficients = sws_getCoefficients(SwsColorspaceFor(setup.matrix));
  // Neutral picture controls: brightness 0, contrast and saturation 1.0 in 16.16 fixed point (1 <<
  // 16 = 65536).
  sws_setColorspaceDetails(s, coefficients, setup.fromFull ? 1 : 0, coefficients,
                           setup.toFull ? 1 : 0, 0, 1 << 16, 1 << 16);
  setup_ = setup;
  return s;
}

}  // namespace mh::media
