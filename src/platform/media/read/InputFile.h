#pragma once
// Opening a movie file for demuxing: the one place that decides how a path the
// host gives becomes an AVFormatContext. Every reader of movie files (the
// frame reader, the audio copy) opens through it, so that what a path may
// reach is decided once.

#include <string>

#include "platform/media/FFmpegPtr.h"

namespace mh::media {

struct InputOptions {
  // Let libavformat apply the container's edit lists to the timestamps it
  // hands out (the audio copy wants movie time); the frame reader applies
  // them itself from the box tables and asks for the samples as stored.
  bool applyEditList = true;
};

// Opens the regular file at `path` (no other protocol, no external data
// references) and reads its stream information. Returns 0 and sets *out, or
// a negative FFmpeg status (AVERROR(ENOENT), AVERROR(EISDIR), ...).
int OpenMovieInput(const std::string& path, const InputOptions& options, FormatContextPtr* out);

// Makes FFmpeg's own log quiet (errors only, on standard error). Idempotent.
void QuietFFmpegLog();

}  // namespace mh::media
