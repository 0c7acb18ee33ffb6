#pragma once
// The independent view of a movie the end-to-end tests check the helper
// against: every frame decoded in ONE sequential pass by libavcodec (no seek),
// converted into the delivered layout with the media layer's converter.

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace mh::testing
