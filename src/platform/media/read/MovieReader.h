#pragma once
// Reading side of the media layer: opens a movie file with libavformat (file
// protocol only), reports what the container says about it, and decodes frame n
// (display order) into one of the CoreVideo pixel layouts.
//
// Knows nothing of commands or of Sequence. FFmpeg status codes (negative
// AVERROR values) are passed up unchanged; callers translate them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/surface/PixelBuffer.h"

namespace mh::media {

// What the container and the stream say about the picture beyond its size,
// for a host that shows it: how to turn it, and its colour as ISO/IEC 23091-2
// code points (2 where nothing says).
struct PictureDescription {
  int rotation = 0;   // degrees clockwise to turn the stored picture: 0, 90, 180, 270
  bool flip = false;  // mirrored left to right before the turn
  int primaries = 2;
  int transfer = 2;
  int matrix = 2;
  bool fullRange = false;
  int sarNum = 1;  // sample aspect ratio; 1:1 where nothing says
  int sarDen = 1;
  // Mastering display colour volume: CIE 1931 x, y of the red, green and blue
  // primaries and the white point in units of 0.00002, luminances in units of
  // 0.0001 cd/m2.
  bool hasMastering = false;
  int displayPrimaries[3][2] = {};
  int whitePoint[2] = {};
  int64_t maxLuminance = 0;
  int64_t minLuminance = 0;
  // Content light levels, cd/m2.
  bool hasLightLevel = false;
  int maxContentLight = 0;
  int maxFrameAverageLight = 0;
};

// How the reader delivers frames.
struct ReadOptions {
  // Turned as the movie's display matrix says; width and height are then the
  // upright picture's.
  bool upright = false;
};

// What the container says about the movie. Times are in movie time: the movie
// header's time scale for .mov/.mp4 (after the edit list), the video stream's
// time base otherwise.
struct MovieInfo {
  bool hasVideo = false;
  int width = 0;   // decoded picture size, or the clean aperture when the file has one
  int height = 0;
  uint32_t codecType = 0;  // sample description format, or the code a .mov would carry
  int32_t timeScale = 0;   // movie time scale
  // Display start time of every video sample, in display order, from the
  // sample tables (or, for containers without them, one scan of the packets).
  std::vector<int32_t> frameTimes;
  int32_t endTime = 0;     // last frame time plus its duration
  double frameRate = 0;    // samples × media time scale ÷ media display duration
  bool isMpeg = false;     // container without per-sample tables (PS, TS, ES)

  int fieldCount = 0;      // 'fiel' (count, detail); 0 when absent
  int fieldDetail = 0;
  int significantBits = 0; // 'sgbt'; 0 when absent
  bool hasColor = false;   // 'nclc'/'colr', or the stream's colour parameters
  int colorPrimaries = 0;  // QuickTime codes: 1 = 709, 6 = 601 (SMPTE C), 7 = 240M ...
  int colorTransfer = 0;
  int colorMatrix = 0;     // QuickTime matrix codes: 1 = 709, 6 = 601, 7 = 240M
  bool fullRange = false;  // Y'CbCr codes use the full range (JPEG)
  int sourceBitDepth = 0;  // bits per component of the decoder's output
  // Where the stream says its subsampled chroma sits (FFmpeg's chroma
  // location codes); 0 when it does not say.
  int chromaLocation = 0;

  // The start timecode ("hh:mm:ss:ff", ';' before the frames for
  // drop-frame) as the container says it: a timecode track, or the MXF or
  // Matroska timecode; empty when it says none.
  std::string timecode;

  bool hasAudio = false;
  uint32_t audioFormat = 0;  // 'aac ', 'lpcm', 'alac', 'ac-3', '.mp3', 'opus', 'fLaC', ...
  int32_t audioTimeScale = 0;
  int64_t audioDuration = 0;  // in audioTimeScale units
};

// Memory for one decoded frame: the reader asks for it once it knows the
// geometry and writes the converted frame into it. The memory must reach
// kBufferTailSlack bytes past the last row: the vector stores of libswscale run
// past a row's end, and the slack lets them write straight into the buffer
// instead of through a copy. Returns an empty buffer when no memory can be had.
inline constexpr int kBufferTailSlack = 64;
using BufferAllocator =
    std::function<PixelBuffer(int width, int height, int bytesPerRow, uint32_t pixelFormat)>;

// What reading has cost so far: how often the reader sought, how many
// pictures the decoder produced (the target frames included) and how many
// packets it was given.
struct ReadCounts {
  int64_t seeks = 0;
  int64_t decodedFrames = 0;
  int64_t packets = 0;
};

struct ConversionParams;
struct DecodedFrame;  // read/DecodedFrame.h

class MovieReader {
 public:
  virtual ~MovieReader() = default;

  // Opens `path` as a plain file (no other protocol, no external references).
  // On failure returns null and stores the negative FFmpeg status in *status.
  static std::unique_ptr<MovieReader> Open(const std::string& path, int* status,
                                           const ReadOptions& options = {});

  virtual const MovieInfo& Info() const = 0;

  // What the container says of the picture, and what the stream says of its
  // mastering display and light levels where the container does not: the
  // first frame is decoded for that when no frame has been yet.
  virtual const PictureDescription& Picture() = 0;

  // The delivered format that keeps the decoder's output without loss in the
  // least space (the preference rule).
  virtual uint32_t PreferredFormat() const = 0;

  virtual ReadCounts Counts() const = 0;

  // Decodes frame n (0 <= n < Info().frameTimes.size()) and converts it into
  // `pixelFormat` (a CoreVideo code; 0 means PreferredFormat()), writing into a
  // buffer obtained from `allocate`. Sequential reads decode on without seeking;
  // anything else seeks to the key frame at or before n and decodes forward.
  // Returns 0, or a negative FFmpeg status.
  virtual int ReadFrame(int n, uint32_t pixelFormat, const BufferAllocator& allocate,
                        PixelBuffer* out) = 0;

  // ReadFrame for a host reading on: once frame n is out, frame n + 1 may be
  // decoded ahead in the background into a buffer from `allocate`, so that
  // asking for it next finds it ready. `allocate` is therefore copied and may
  // be called from another thread. The plain reader decodes no ahead.
  virtual int ReadFrameAhead(int n, uint32_t pixelFormat, BufferAllocator allocate,
                             PixelBuffer* out) {
    return ReadFrame(n, pixelFormat, allocate, out);
  }

  // ReadFrame in two halves, for a pipeline that converts earlier frames while
  // this one decodes: DecodeFrame positions and decodes frame n on the
  // reader's thread and gives a reference to the picture (or, for samples
  // read as they are stored, the finished buffer from `allocate`);
  // FinishFrame (read/DecodedFrame.h) converts it, on any thread, with these
  // parameters. Returns 0, or a negative FFmpeg status.
  virtual int DecodeFrame(int n, uint32_t pixelFormat, const BufferAllocator& allocate,
                          DecodedFrame* out) = 0;
  virtual const ConversionParams& Conversion() const = 0;
};

// Wraps a reader so that ReadFrameAhead overlaps decoding frame n + 1 with
// whatever the caller does with frame n. Every call waits for a decode still
// running in the background before it touches the reader, so the wrapped
// reader is only ever used by one thread at a time.
std::unique_ptr<MovieReader> WithDecodeAhead(std::unique_ptr<MovieReader> reader);

// Bytes per row the reader lays a frame of this format and width out with.
int BytesPerRowFor(uint32_t pixelFormat, int width);

}  // namespace mh::media
