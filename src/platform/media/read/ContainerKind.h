#pragma once
// Which family a demuxed container belongs to, where readers of the same file
// must agree on it (what movie time is, which track is chosen).

#include <string_view>

#include "platform/media/FFmpegCompat.h"

namespace mh::media {

// mov, mp4, m4v, m4a, 3gp, mj2: libavformat's one demuxer for the QuickTime
// box tree. These files have enabled flags per track and a movie timeline
// made by their edit lists.
inline bool IsQuickTimeFamily(const AVInputFormat* f) {
  return f && std::string_view(f->name).find("mov") != std::string_view::npos;
}

}  // namespace mh::media
