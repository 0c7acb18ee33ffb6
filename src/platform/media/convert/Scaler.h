#pragma once
// What the conversions between delivered layouts and FFmpeg frames need from
// libswscale and libavutil: a context kept between frames, the colour space of
// a QuickTime matrix code, and the facts about pixel formats both directions
// decide by.

#include "platform/media/FFmpegPtr.h"

struct AVPixFmtDescriptor;

namespace mh::media {

// libswscale's colour space (SWS_CS_*) for a QuickTime matrix code:
// 1 Rec. 709, 7 SMPTE 240M, 9 Rec. 2020, anything else Rec. 601.
int SwsColorspaceFor(int quickTimeMatrix);

// FFmpeg's deprecated full-range Y'CbCr formats (yuvj*) as the plain layout,
// setting *full; any other format is returned as it is and *full left alone.
AVPixelFormat WithoutJpegRange(AVPixelFormat format, bool* full);

// True for Y'CbCr layouts (three or more components, not RGB, palette or Bayer).
bool IsYCbCr(const AVPixFmtDescriptor* d);

// Makes `frame` an allocated frame of this geometry, reusing it when it
// already is one. 0 or a negative AVERROR.
int ReserveFrame(FramePtr& frame, int width, int height, AVPixelFormat format);

// One libswscale context for a conversion at one size (no scaling), made anew
// only when something it was made for changes. The code ranges are given
// before the context is initialised: libswscale picks its unscaled
// converters at that point, and those ignore a range set afterwards.
class CachedScaler {
 public:
  struct Setup {
    int width = 0;
    int height = 0;
    AVPixelFormat from = AV_PIX_FMT_NONE;
    AVPixelFormat to = AV_PIX_FMT_NONE;
    int flags = 0;
    bool fromFull = false;  // full-range codes
    bool toFull = false;
    int matrix = 0;  // QuickTime matrix code used between Y'CbCr and RGB
    bool operator==(const Setup&) const = default;
  };

  // The context for `setup`, or null when libswscale cannot make it.
  SwsContext* Get(const Setup& setup);

 private:
  SwsPtr sws_;
  Setup setup_;
};

}  // namespace mh::media
