#pragma once
// The one place that knows which FFmpeg versions the media layer is built
// against. The layer uses the 5.1 API (libavformat 59, libavcodec 59): index
// entry accessors, const AVCodec, AVFrame cropping. Older releases are refused
// at compile time rather than half supported.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswscale/swscale.h>
}

static_assert(LIBAVFORMAT_VERSION_MAJOR >= 59, "FFmpeg 5.0 or newer (libavformat 59) is required");
static_assert(LIBAVCODEC_VERSION_MAJOR >= 59, "FFmpeg 5.0 or newer (libavcodec 59) is required");
static_assert(LIBAVUTIL_VERSION_MAJOR >= 57, "FFmpeg 5.0 or newer (libavutil 57) is required");
static_assert(LIBSWSCALE_VERSION_MAJOR >= 6, "FFmpeg 5.0 or newer (libswscale 6) is required");

// A custom get_buffer2 that frame threads may call from their own threads.
// From libavcodec 60 on every callback is taken to be thread-safe, and the
// flag is gone.
inline void MarkCallbacksThreadSafe([[maybe_unused]] AVCodecContext* c) {
#if LIBAVCODEC_VERSION_MAJOR < 60
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  c->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
}
