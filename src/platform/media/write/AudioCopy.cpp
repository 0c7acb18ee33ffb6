#include "platform/media/write/AudioCopy.h"

#include <cerrno>

#include "platform/media/FFmpegCompat.h"

namespace mh::media {

// Interim: the copy itself lands separately.
int CopyAudio(const std::string&, MediaTime, MediaTime, const std::string&, AudioCopyResult*) {
  return AVERROR(ENOSYS);
}

}  // namespace mh::media
