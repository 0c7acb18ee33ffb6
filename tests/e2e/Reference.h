#pragma once
// The independent view of a movie the end-to-end tests check the helper
// against: every frame decoded in ONE sequential pass by libavcodec (no seek),
// converted into the delivered layout with the media layer's converter.

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "platform/media/FFmpegPtr.h"
#include "platform/media/FrameConverter.h"
#include "platform/media/MovieReader.h"

namespace mh::testing {

struct ReferenceMovie {
  std::vector<std::vector<uint8_t>> frames;  // whole rows, bytesPerRow each
  int bytesPerRow = 0;
  // Presentation times of the decoded frames (display order), in the stream's
  // time base, and that time base.
  std::vector<int64_t> frameTimes;
  AVRational timeBase{0, 1};
};

// Decodes `path` sequentially into `format`. Empty frames on failure.
inline ReferenceMovie DecodeSequentially(const std::string& path, uint32_t format) {
  using namespace mh::media;
  ReferenceMovie ref;
  int status = 0;
  auto reader = MovieReader::Open(path, &status);
  if (!reader) return ref;
  const MovieInfo& info = reader->Info();
  const ConversionParams params = ConversionFor(info);
  if (format == 0) format = reader->PreferredFormat();
  ref.bytesPerRow = BytesPerRowFor(format, info.width);

  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return ref;
  FormatContextPtr fmt(raw);
  if (avformat_find_stream_info(fmt.get(), nullptr) < 0) return ref;
  const int index = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return ref;
  AVStream* stream = fmt->streams[index];
  ref.timeBase = stream->time_base;
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  CodecContextPtr dec(avcodec_alloc_context3(codec));
  avcodec_parameters_to_context(dec.get(), stream->codecpar);
  if (avcodec_open2(dec.get(), codec, nullptr) < 0) return ref;

  FrameConverter converter;
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  auto take = [&]() {
    while (avcodec_receive_frame(dec.get(), frame.get()) == 0) {
      ref.frameTimes.push_back(frame->best_effort_timestamp);
      // The clean aperture, where the file has one, is what the helper serves.
      const int cropW = frame->width - info.width, cropH = frame->height - info.height;
      if (cropW > 0 || cropH > 0) {
        frame->crop_left = static_cast<size_t>(cropW / 2);
        frame->crop_right = static_cast<size_t>(cropW - cropW / 2);
        frame->crop_top = static_cast<size_t>(cropH / 2);
        frame->crop_bottom = static_cast<size_t>(cropH - cropH / 2);
        av_frame_apply_cropping(frame.get(), AV_FRAME_CROP_UNALIGNED);
      }
      const size_t size = static_cast<size_t>(ref.bytesPerRow) * static_cast<size_t>(info.height);
      std::vector<uint8_t> bytes(size + kBufferTailSlack);
      converter.Convert(*frame, format, params, bytes.data(), ref.bytesPerRow);
      bytes.resize(size);
      ref.frames.push_back(std::move(bytes));
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(fmt.get(), packet.get()) >= 0) {
    if (packet->stream_index == index) {
      avcodec_send_packet(dec.get(), packet.get());
      take();
    }
    av_packet_unref(packet.get());
  }
  avcodec_send_packet(dec.get(), nullptr);
  take();
  return ref;
}

}  // namespace mh::testing
