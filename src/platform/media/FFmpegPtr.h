#pragma once
// RAII holders for every FFmpeg object the media layer owns. Each holder
// releases its object with the matching FFmpeg free function, exactly once.

#include <memory>

#include "platform/media/FFmpegCompat.h"

namespace mh::media {

// Closes an input context with avformat_close_input. A context that
// OpenMovieInput made reads through an I/O context of its own over the file's
// descriptor, which avformat_close_input leaves to its owner (custom I/O);
// that is freed here too, and the descriptor closed (read/InputFile.cpp).
void CloseInputContext(AVFormatContext* c);

struct FormatContextCloser {
  void operator()(AVFormatContext* c) const { CloseInputContext(c); }
};
// A muxer's context: made by avformat_alloc_output_context2, never opened
// through a path (its I/O context belongs to an OutputFile).
struct OutputContextFreer {
  void operator()(AVFormatContext* c) const { avformat_free_context(c); }
};
// Frees a codec context with avcodec_free_context, and after it the picture
// buffers a decoder was given (read/PictureBuffers.cpp), which its frame
// threads use until they are joined.
void FreeCodecContext(AVCodecContext* c);

struct CodecContextFreer {
  void operator()(AVCodecContext* c) const { FreeCodecContext(c); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFreer {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
// A pool is only marked freeable: buffers still out are freed when they
// come back.
struct BufferPoolReleaser {
  void operator()(AVBufferPool* p) const { av_buffer_pool_uninit(&p); }
};
// A custom I/O context, with the buffer it holds (its own or a replacement).
struct IOContextFreer {
  void operator()(AVIOContext* c) const {
    if (c) av_freep(&c->buffer);
    avio_context_free(&c);
  }
};
struct ParserCloser {
  void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
};
struct DictionaryFreer {
  void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextCloser>;
using OutputContextPtr = std::unique_ptr<AVFormatContext, OutputContextFreer>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFreer>;
using BufferPoolPtr = std::unique_ptr<AVBufferPool, BufferPoolReleaser>;
using ParserPtr = std::unique_ptr<AVCodecParserContext, ParserCloser>;
using DictionaryPtr = std::unique_ptr<AVDictionary, DictionaryFreer>;
using IOContextPtr = std::unique_ptr<AVIOContext, IOContextFreer>;

// Fills a dictionary through av_dict_set without giving up ownership: the
// holder keeps whatever av_dict_set allocated (or reallocated).
inline int DictSet(DictionaryPtr& dict, const char* key, const char* value) {
  AVDictionary* raw = dict.release();
  const int status = av_dict_set(&raw, key, value, 0);
  dict.reset(raw);
  return status;
}

}  // namespace mh::media
