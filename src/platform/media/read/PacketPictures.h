#pragma once
// What one packet of a scanned stream holds, for the frame index of streams
// without sample tables: a frame of its own, or a picture that is part of no
// frame a host sees. Field-coded H.264 (each field its own picture, as
// camcorders record interlaced video) stores the two fields of a frame as two
// packets, which the decoder joins into one frame; VP9 may store a picture
// that is never shown (an alternate reference) as a packet of its own. The
// decoder gives no frame for a second field or a hidden picture, so neither
// is a frame.

#include "platform/media/FFmpegPtr.h"

namespace mh::media {

enum class PacketPicture {
  Frame,        // a picture of its own, or a frame's first field
  SecondField,  // completes the field before it into one frame
  Hidden,       // decoded, never shown
};

class PacketPictures {
 public:
  explicit PacketPictures(const AVCodecParameters& par);
  // Packets in decode order, one call each.
  PacketPicture Classify(const AVPacket& packet);
  // Whether any packet so far was a field of its own.
  bool sawFields() const { return sawFields_; }
  // Where the last packet's picture is shown among those of its coded video
  // sequence (H.264 and HEVC: its picture order count; a new sequence starts
  // at count 0), for streams that carry no times at all. Ascending in display
  // order; 0 for other codecs.
  int64_t displayKey() const { return displayKey_; }
  // The frame rate the stream's own timing information gives; {0, 1} when it
  // gives none (or for codecs not parsed here).
  AVRational frameRate() const;
  // Whether displayKey() follows the stream's picture order.
  bool knowsOrder() const { return parser_ != nullptr; }

 private:
  PacketPicture Parsed(const AVPacket& packet);

  AVCodecID codec_;
  CodecContextPtr context_;  // what the parser reads the stream's parameters from
  ParserPtr parser_;
  int openField_ = 0;
  int64_t sequence_ = 0;
  int64_t displayKey_ = 0;  // the parity of a first field still waiting for its second
  bool sawFields_ = false;
};

// Whether a VP9 packet shows a picture: a frame marked shown, a frame that
// shows one decoded before, or a superframe holding either.
bool Vp9PacketShows(const uint8_t* data, int size);

}  // namespace mh::media
