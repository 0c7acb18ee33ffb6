#pragma once
// Opening a movie file for demuxing: the one place that decides how a path the
// host gives becomes an AVFormatContext. Every reader of movie files (the
// frame reader, the audio copy) opens through it, so that what a path may
// reach is decided once.
//
// What a path reaches is exactly one regular file: the path is opened once,
// the descriptor is checked (fstat: a regular file), and libavformat reads
// through that descriptor only, never the path again. Only the demuxers of
// movie containers and of the elementary video streams the reader serves are
// allowed, and every further open a demuxer asks for (playlists, manifests,
// concat scripts, image sequences, data references) is refused.

#include <string>

#include "platform/media/FFmpegLog.h"  // QuietFFmpegLog
#include "platform/media/FFmpegPtr.h"

namespace mh::media {

struct InputOptions {
  // Let libavformat apply the container's edit lists to the timestamps it
  // hands out (the audio copy wants movie time); the frame reader applies
  // them itself from the box tables and asks for the samples as stored.
  bool applyEditList = true;
};

// Opens the regular file at `path` and reads its stream information. Returns
// 0 and sets *out, or a negative FFmpeg status: AVERROR(ENOENT) and the like
// from the open, AVERROR(EISDIR) for a folder, AVERROR(ENODEV) for anything
// else that is not a regular file (FIFO, device, socket), AVERROR(EINVAL) for
// a file no allowed demuxer reads, AVERROR_EXIT when the process's interrupt
// check (Interrupt.h) stopped it. *out owns the descriptor; it closes with
// the context, and its reads keep asking the interrupt check.
int OpenMovieInput(const std::string& path, const InputOptions& options, FormatContextPtr* out);

// The descriptor of the file a context made by OpenMovieInput reads, for other
// readers of the same file (the box reader); -1 for any other context. Owned
// by the context: valid while it lives, never to be closed by the caller. Read
// it with pread only, so the demuxer's position is left alone.
int MovieInputDescriptor(const AVFormatContext* format);

}  // namespace mh::media
