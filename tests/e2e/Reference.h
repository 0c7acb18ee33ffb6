#pragma once
// The independent view of a movie the end-to-end tests check the helper
// against: every frame decoded in ONE sequential pass by libavcodec (no seek),
// converted into the delivered layout with the media layer's converter.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "e2e/Movies.h"

#include "media/MediaTestSupport.h"
#include "platform/media/convert/FrameConverter.h"
#include "platform/media/read/MovieReader.h"

namespace mh::testing {

struct ReferenceMovie {
  std::vector<std::vector<uint8_t>> frames;  // whole rows, bytesPerRow each
  int bytesPerRow = 0;
  // Presentation times of the decoded frames (display order), in the stream's
  // time base, and that time base.
  std::vector<int64_t> frameTimes;
  AVRational timeBase{0, 1};
};

// Decodes `path` sequentially into `format` (0: the movie's preferred one).
// Empty frames on failure.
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

  FrameConverter converter;
  for (FramePtr& frame : test::DecodeAll(path, &ref.timeBase)) {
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
  }
  return ref;
}

// Every frame of the full-range movie `path` as the ffmpeg command decodes it
// into the video-range planar layout `pixFmt` with its own scaler (told the
// source's range: the command passes codes through unscaled when the source's
// pixel format is `pixFmt` already): a view of the movie that shares nothing
// with the helper. Empty frames on failure. `scratch` is a file the raw frames
// may be written to.
struct PlanarFrames {
  AVPixelFormat format = AV_PIX_FMT_NONE;
  int width = 0, height = 0;
  std::vector<std::vector<uint8_t>> frames;
};

// Every frame of `path` as the ffmpeg command decodes it through the video
// filter `filter` into the planar layout `pixFmt`.
inline PlanarFrames DecodeWithFfmpegCommand(const std::string& path, const std::string& filter,
                                            const char* pixFmt, int width, int height,
                                            const std::string& scratch) {
  PlanarFrames out;
  out.format = av_get_pix_fmt(pixFmt);
  out.width = width;
  out.height = height;
  const int size = av_image_get_buffer_size(out.format, width, height, 1);
  if (size <= 0 || !RunQuietly({"ffmpeg", "-nostdin", "-y", "-v", "error", "-i", path, "-vf", filter,
                                "-f", "rawvideo", "-pix_fmt", pixFmt, scratch}))
    return out;
  std::ifstream in(scratch, std::ios::binary);
  for (;;) {
    std::vector<uint8_t> frame(static_cast<size_t>(size));
    if (!in.read(reinterpret_cast<char*>(frame.data()), size)) break;
    out.frames.push_back(std::move(frame));
  }
  return out;
}

// libswscale's filter settings under which it interpolates chroma between
// rows as the helper does (bilinear, exactly rounded).
inline constexpr const char* kExactBilinear = "bilinear+accurate_rnd+bitexact";

inline PlanarFrames DecodeFullRangeWithFfmpegCommand(const std::string& path, const char* pixFmt,
                                                     int width, int height,
                                                     const std::string& scratch) {
  return DecodeWithFfmpegCommand(
      path, std::string("scale=in_range=pc:out_range=tv:flags=") + kExactBilinear, pixFmt, width,
      height, scratch);
}

}  // namespace mh::testing
