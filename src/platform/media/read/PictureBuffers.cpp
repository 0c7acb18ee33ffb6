#include "platform/media/read/PictureBuffers.h"

#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <new>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace mh::media {
namespace {

// More than libavcodec adds to a plane for its own alignment and overreads
// (16 bytes plus its widest vector alignment).
constexpr size_t kPlaneSlack = 16 + 64 + 64;

// One decoder's pools, for the picture geometry it asked for last; its frame
// threads share it.
struct PictureBuffers {
  std::mutex mutex;
  int format = AV_PIX_FMT_NONE;
  int width = 0;
  int height = 0;
  int linesize[4] = {};
  BufferPoolPtr pools[4];
};

void Unmap(void* opaque, uint8_t* data) {
  munmap(data, reinterpret_cast<uintptr_t>(opaque));
}

// A new pool buffer: anonymous pages, zero until written, faulted in by
// whoever writes them first.
AVBufferRef* MapZeroed(size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  AVBufferRef* buffer = av_buffer_create(static_cast<uint8_t*>(p), size, Unmap,
                                         reinterpret_cast<void*>(static_cast<uintptr_t>(size)), 0);
  if (!buffer) munmap(p, size);
  return buffer;
}

// The planes' layout for a picture of this size, as libavcodec lays out its
// own: dimensions aligned for the codec, and one width for every plane's
// line size, widened until each line size is aligned (some decoders rely on
// the planes' line sizes keeping their ratios).
int Layout(AVCodecContext* c, AVPixelFormat format, int width, int height, int linesize[4],
           size_t sizes[4]) {
  int w = width;
  int h = height;
  int align[AV_NUM_DATA_POINTERS] = {};
  avcodec_align_dimensions2(c, &w, &h, align);
  for (;;) {
    if (const int status = av_image_fill_linesizes(linesize, format, w); status < 0) return status;
    bool aligned = true;
    for (int i = 0; i < 4; ++i)
      if (align[i] > 0 && linesize[i] % align[i] != 0) aligned = false;
    if (aligned) break;
    w += w & ~(w - 1);
  }
  ptrdiff_t lines[4];
  for (int i = 0; i < 4; ++i) lines[i] = linesize[i];
  return av_image_fill_plane_sizes(sizes, format, h, lines);
}

int GetBuffer(AVCodecContext* c, AVFrame* frame, int flags) {
  auto* self = static_cast<PictureBuffers*>(c->opaque);
  const auto format = static_cast<AVPixelFormat>(frame->format);
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  constexpr uint64_t kTheirs =
      AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM;
  if (!self || !d || (d->flags & kTheirs) || c->codec_type != AVMEDIA_TYPE_VIDEO ||
      !(c->codec->capabilities & AV_CODEC_CAP_DR1) || frame->width <= 0 || frame->height <= 0)
    return avcodec_default_get_buffer2(c, frame, flags);

  std::lock_guard lock(self->mutex);
  if (self->format != format || self->width != frame->width || self->height != frame->height) {
    // Buffers of the old geometry still out keep their pool until they come back.
    for (BufferPoolPtr& pool : self->pools) pool.reset();
    self->format = AV_PIX_FMT_NONE;
    size_t sizes[4] = {};
    if (const int status = Layout(c, format, frame->width, frame->height, self->linesize, sizes);
        status < 0)
      return status;
    for (int i = 0; i < 4; ++i) {
      if (sizes[i] == 0) continue;
      self->pools[i].reset(av_buffer_pool_init(sizes[i] + kPlaneSlack, MapZeroed));
      if (!self->pools[i]) return AVERROR(ENOMEM);
    }
    self->format = format;
    self->width = frame->width;
    self->height = frame->height;
  }
  for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
    frame->data[i] = nullptr;
    frame->linesize[i] = 0;
  }
  for (int i = 0; i < 4 && self->pools[i]; ++i) {
    frame->buf[i] = av_buffer_pool_get(self->pools[i].get());
    if (!frame->buf[i]) {
      for (int k = 0; k < i; ++k) av_buffer_unref(&frame->buf[k]);
      return AVERROR(ENOMEM);
    }
    frame->data[i] = frame->buf[i]->data;
    frame->linesize[i] = self->linesize[i];
  }
  frame->extended_data = frame->data;
  return 0;
}

}  // namespace

void UsePictureBuffers(AVCodecContext* decoder) {
  if (!decoder || decoder->opaque || decoder->get_buffer2 != avcodec_default_get_buffer2) return;
  auto* buffers = new (std::nothrow) PictureBuffers;
  if (!buffers) return;
  decoder->opaque = buffers;
  decoder->get_buffer2 = GetBuffer;
  MarkCallbacksThreadSafe(decoder);
}

void FreeCodecContext(AVCodecContext* c) {
  // The frame threads ask for buffers until avcodec_free_context has joined them.
  PictureBuffers* buffers =
      c && c->get_buffer2 == GetBuffer ? static_cast<PictureBuffers*>(c->opaque) : nullptr;
  avcodec_free_context(&c);
  delete buffers;
}

}  // namespace mh::media
