#pragma once
// A frame between the two halves of a read: decoded, not yet converted. The
// decode-ahead pipeline decodes frames on one thread and converts earlier ones
// on others; this is what passes between them.

#include <cstddef>
#include <cstdint>

#include "platform/media/FFmpegPtr.h"
#include "platform/media/convert/Orientation.h"
#include "platform/media/read/MovieReader.h"
#include "platform/surface/PixelBuffer.h"

namespace mh::media {

class FrameConverter;
struct ConversionParams;

struct DecodedFrame {
  // The decoder's picture, cropped: a new reference to it, not a copy. Null
  // when the frame is in `buffer` already (samples read as they are stored).
  FramePtr picture;
  // The frame's pixels when `picture` is null; otherwise empty, or memory
  // already had for the frame, which the conversion writes into.
  PixelBuffer buffer;
  uint32_t format = 0;  // the delivered layout
  Orientation turn;     // what upright delivery turns the picture by

  // Memory the picture holds.
  size_t PictureBytes() const;
};

// The second half: turns `frame` upright and converts it into its format
// straight into its buffer (one from `allocate` when it has none), and hands
// that out. Safe on any thread, several at once, each with a converter and a
// turner of its own.
int FinishFrame(DecodedFrame& frame, FrameConverter& converter, FrameTurner& turner,
                const ConversionParams& params, const BufferAllocator& allocate,
                PixelBuffer* out);

}  // namespace mh::media
