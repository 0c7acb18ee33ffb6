/*
 * Scales frames into the cells of one RGB24 sheet and encodes that sheet as a PNG. The constructor
 * fills the buffer with dark grey, Add writes thumbnails straight into it row by row, and WritePng
 * lends the same memory to the encoder. Unfilled cells stay grey.
 */
#include "ContactSheet.h"

#include <cstdio>
#include <memory>

#include "platform/media/FFmpegPtr.h"

namespace mh::tools {

using media::CodecContextPtr;
using media::FramePtr;
using media::PacketPtr;
using media::SwsPtr;

// The size helpers read the four dimensions, so pixels_ must stay declared after them.
ContactSheet::ContactSheet(int columns, int rows, int thumbWidth, int thumbHeight)
    : columns_(columns), rows_(rows), thumbWidth_(thumbWidth), thumbHeight_(thumbHeight),
      pixels_(static_cast<size_t>(SheetWidth()) * static_cast<size_t>(SheetHeight()) * 3, 32) {}

bool ContactSheet::Add(const uint8_t* rgb, int width, int height, int bytesPerRow) {
  if (used_ >= cells()) return false;
  SwsPtr sws(sws_getContext(width, height, AV_PIX_FMT_RGB24, thumbWidth_, thumbHeight_,
                            AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr));
  if (!sws) return false;
  const int sheetStride = SheetWidth() * 3;
  const int cx = used_ % columns_, cy = used_ / columns_;
  // With four columns of 240x135 thumbnails, used_ = 5 gives cell (1, 1), so left = 248 and top =
  // 143.
  const int left = kGap + cx * (thumbWidth_ + kGap), top = kGap + cy * (thumbHeight_ + kGap);
  uint8_t* dst[4] = {pixels_.data() + static_cast<size_t>(top) * sheetStride + left * 3};
  // Stepping by the whole sheet's row keeps each thumbnail line under the last.
  const int dstStride[4] = {sheetStride};
  const uint8_t* src[4] = {rgb};
  const int srcStride[4] = {bytesPerRow};
  sws_scale(sws.get(), src, srcStride, 0, height, dst, dstStride);
  ++used_;
  return true;
}

bool ContactSheet::WritePng(const std::string& path) const {
  const AVCodec* png = avcodec_find_encoder(AV_CODEC_ID_PNG);
  if (!png) return false;
  CodecContextPtr ctx(avcodec_alloc_context3(png));
  FramePtr frame(av_frame_alloc());
  PacketPtr packet(av_packet_alloc());
  if (!ctx || !frame || !packet) return false;
  ctx->width = SheetWidth();
  ctx->height = SheetHeight();
  ctx->pix_fmt = AV_PIX_FMT_RGB24;
  ctx->time_base = {1, 1};
  if (avcodec_open2(ctx.get(), png, nullptr) < 0) return false;
  frame->format = AV_PIX_FMT_RGB24;
  frame->width = ctx->width;
  frame->height = ctx->height;
  // The encoder only reads the frame.
  frame->data[0] = const_cast<uint8_t*>(pixels_.data());
  frame->linesize[0] = ctx->width * 3;
  // The null frame ends the stream, so the single receive below needn't wait for more input.
  if (avcodec_send_frame(ctx.get(), frame.get()) < 0 || avcodec_send_frame(ctx.get(), nullptr) < 0) return false;
  if (avcodec_receive_packet(ctx.get(), packet.get()) < 0) return false;
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  const bool ok = std::fwrite(packet->data, 1, static_cast<size_t>(packet->size), out) ==
                  static_cast<size_t>(packet->size);
  // Closing comes first so it happens even after a short write; a failed final flush also counts.
  return std::fclose(out) == 0 && ok;
}

}  // namespace mh::tools
