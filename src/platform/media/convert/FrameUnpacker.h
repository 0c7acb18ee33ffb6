#pragma once
// Turns pictures a host hands over in a delivered CoreVideo layout into an
// encoder's frame: the reverse of FrameConverter. Layouts FFmpeg has go
// through libswscale; the others are unpacked by our own row loops into the
// planar format FrameConverter packs them from, straight into the encoder's
// frame when that is the format, otherwise into a scratch frame that
// libswscale converts. Keeps its scalers and scratch memory between calls;
// one unpacker per writer, not shared between threads.

#include <cstdint>
#include <vector>

#include "platform/media/FFmpegPtr.h"
#include "platform/media/convert/Scaler.h"

namespace mh::media {

struct UnpackParams {
  // QuickTime matrix code used between Y'CbCr and RGB: 1 Rec. 709,
  // 6 Rec. 601, 7 SMPTE 240M (as ConversionParams).
  int matrix = 1;
  // Significant bits of 'v216' codes (right-aligned): 10, 12, 14 or 16.
  int v216Bits = 16;
  // The target Y'CbCr frame holds full-range codes (Motion JPEG); otherwise
  // video range. FFmpeg's yuvj formats are full range whatever this says.
  bool fullRangeYCbCr = false;
  // The picture is two interleaved fields (even rows one, odd rows the
  // other): 4:2:0 chroma made from a 4:2:2 layout averages rows of the same
  // field instead of neighbouring rows.
  bool fields = false;
};

class FrameUnpacker {
 public:
  // Writes the picture held in `height` rows of `bytesPerRow` bytes at `src`,
  // in the delivered layout `format`, into `dst`: an allocated frame
  // (data/linesize set, e.g. by av_frame_get_buffer) of the same width and
  // height in the encoder's pixel format dst->format.
  //
  // The source holds video-range codes in its Y'CbCr layouts, full range in
  // RGB and grey. Between Y'CbCr layouts the codes are kept (chroma repeated
  // where the target has more, filtered where it has less: '2vuy' and 'v210'
  // into 4:2:0 of their depth average each pair of chroma rows, sited midway
  // as MPEG codecs expect) unless the target is full range; RGB and Y'CbCr meet through `params.matrix`. Alpha is kept
  // where the target has it, opaque where the source has none.
  //
  // Reads nothing past the last row's MinBytesPerRow bytes. Returns 0, or a
  // negative AVERROR: EINVAL for an unknown layout, rows shorter than the
  // layout needs for the width, a frame of another size, 'v216' bits other
  // than 10, 12, 14, 16, or a conversion libswscale cannot do.
  int Unpack(const uint8_t* src, int bytesPerRow, uint32_t format, int width, int height,
             const UnpackParams& params, AVFrame* dst);

 private:
  struct Source;
  int Scale(const Source& source, AVFrame* dst, AVPixelFormat to, bool toFull, int matrix);
  int ScaleHostRows(const uint8_t* src, int bytesPerRow, uint32_t format, AVPixelFormat from,
                    int width, int height, AVFrame* dst, AVPixelFormat to, bool toFull, int matrix);

  CachedScaler whole_;
  std::vector<CachedScaler> bands_;  // one context per band of a banded conversion
  FramePtr planar_;                  // scratch frame our row loops fill
  std::vector<uint16_t> chromaRows_;  // two 4:2:2 chroma rows per worker, averaged into 4:2:0
  std::vector<uint8_t> tail_;        // padded copy of the last host rows libswscale reads
};

}  // namespace mh::media
