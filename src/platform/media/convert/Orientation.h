#pragma once
// Turning decoded pictures upright, as a movie's display matrix says (phones
// store their pictures as the sensor saw them and a matrix that turns them).
// Only quarter turns and mirror images are pictures of the same pixels; other
// matrices are taken as the quarter turn nearest to them.

#include <cstdint>

#include "platform/media/FFmpegPtr.h"

namespace mh::media {

// How a stored picture is shown: first mirrored left to right when `flip`,
// then turned clockwise by `rotation` degrees (0, 90, 180, 270).
struct Orientation {
  int rotation = 0;
  bool flip = false;
  bool operator==(const Orientation&) const = default;
  bool Turns() const { return rotation != 0 || flip; }
  bool SwapsSides() const { return rotation == 90 || rotation == 270; }
};

// The orientation of a display matrix as libavutil keeps it (nine 32-bit
// values, 16.16 and 2.30 fixed point); none for a null matrix.
Orientation OrientationOfMatrix(const int32_t* matrix);

// Turns frames into upright copies. Every sample is moved once, exactly: the
// planes of a planar layout are turned each with its own subsampling (4:2:2
// turned a quarter becomes 4:4:0), pixels of a packed layout move whole.
// Packed layouts whose pixels share chroma ('2vuy' and the like) are unpacked
// into their planar layout first. The copy is kept for the next frame of the
// same geometry.
class FrameTurner {
 public:
  // `out` points at the upright frame (this turner's, valid until the next
  // call) or at `in` itself when the orientation does not turn. 0 or a
  // negative AVERROR.
  int Turn(const AVFrame& in, Orientation orientation, const AVFrame** out);

 private:
  FramePtr turned_;
  FramePtr unpacked_;
  SwsPtr unpacker_;
};

}  // namespace mh::media
