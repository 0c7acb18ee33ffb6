#include "platform/media/read/PacketPictures.h"

namespace mh::media {
namespace {

// The first bits of a VP9 frame's uncompressed header: frame marker, profile,
// show_existing_frame, frame type, show_frame.
bool Vp9FrameShows(const uint8_t* p, int size) {
  if (size < 1) return true;  // nothing to tell by: counted as a frame
  int bit = 0;
  auto next = [&]() -> int {
    if (bit >= size * 8) return 0;
    const int b = (p[bit / 8] >> (7 - bit % 8)) & 1;
    ++bit;
    return b;
  };
  if ((next() << 1 | next()) != 2) return true;  // no frame marker: not ours to judge
  const int profile = next() | next() << 1;
  if (profile == 3) next();
  if (next()) return true;  // show_existing_frame
  next();                   // frame_type
  return next() != 0;       // show_frame
}

}  // namespace

bool Vp9PacketShows(const uint8_t* data, int size) {
  if (!data || size <= 0) return true;
  const uint8_t marker = data[size - 1];
  if ((marker & 0xE0) == 0xC0) {
    const int frames = (marker & 7) + 1;
    const int bytes = ((marker >> 3) & 3) + 1;
    const int indexSize = 2 + bytes * frames;
    if (size >= indexSize && data[size - indexSize] == marker) {
      const uint8_t* entry = data + size - indexSize + 1;
      int offset = 0;
      for (int i = 0; i < frames; ++i) {
        int frameSize = 0;
        for (int b = 0; b < bytes; ++b) frameSize |= int(*entry++) << (8 * b);
        if (frameSize <= 0 || offset + frameSize > size - indexSize) return true;
        if (Vp9FrameShows(data + offset, frameSize)) return true;
        offset += frameSize;
      }
      return false;
    }
  }
  return Vp9FrameShows(data, size);
}

PacketPictures::PacketPictures(const AVCodecParameters& par) : codec_(par.codec_id) {
  if (codec_ != AV_CODEC_ID_H264 && codec_ != AV_CODEC_ID_HEVC) return;
  // libavcodec's parsers read the slice headers (Annex B or length prefixed,
  // as the extradata says): picture order, and for H.264 a field from a frame.
  parser_.reset(av_parser_init(codec_));
  context_.reset(avcodec_alloc_context3(nullptr));
  if (!parser_ || !context_ || avcodec_parameters_to_context(context_.get(), &par) < 0) {
    parser_.reset();
    return;
  }
  parser_->flags |= PARSER_FLAG_COMPLETE_FRAMES;
}

PacketPicture PacketPictures::Classify(const AVPacket& packet) {
  if (codec_ == AV_CODEC_ID_VP9)
    return Vp9PacketShows(packet.data, packet.size) ? PacketPicture::Frame : PacketPicture::Hidden;
  if (parser_) return Parsed(packet);
  return PacketPicture::Frame;
}

AVRational PacketPictures::frameRate() const {
  // The parsers set the rate from the parameter sets' timing information
  // only; H.264's is a tick rate, two ticks a frame.
  if (!context_ || context_->framerate.num <= 0 || context_->framerate.den <= 0)
    return AVRational{0, 1};
  return codec_ == AV_CODEC_ID_H264 ? av_mul_q(context_->framerate, AVRational{1, 2})
                                    : context_->framerate;
}

PacketPicture PacketPictures::Parsed(const AVPacket& packet) {
  uint8_t* out = nullptr;
  int outSize = 0;
  av_parser_parse2(parser_.get(), context_.get(), &out, &outSize, packet.data, packet.size,
                   packet.pts, packet.dts, packet.pos);
  const int structure = parser_->picture_structure;
  // Picture order counts start again at 0 with every IDR picture (and with a
  // memory management reset, which is one too as far as order goes).
  const int poc = parser_->output_picture_number;
  if (poc == 0 && openField_ == 0) ++sequence_;
  displayKey_ = (sequence_ << 32) + poc;
  // HEVC's fields are pictures of their own that the decoder gives as such.
  if (codec_ != AV_CODEC_ID_H264) return PacketPicture::Frame;
  if (structure != AV_PICTURE_STRUCTURE_TOP_FIELD &&
      structure != AV_PICTURE_STRUCTURE_BOTTOM_FIELD) {
    openField_ = 0;
    return PacketPicture::Frame;
  }
  sawFields_ = true;
  // A field of the other parity than the one waiting completes its frame.
  if (openField_ && openField_ != structure) {
    openField_ = 0;
    return PacketPicture::SecondField;
  }
  openField_ = structure;
  return PacketPicture::Frame;
}

}  // namespace mh::media
