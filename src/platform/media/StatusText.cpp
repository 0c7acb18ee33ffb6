/*
 * Fetches FFmpeg's error text through a stack buffer.
 */
#include "platform/media/StatusText.h"

extern "C" {
#include <libavutil/error.h>
}

namespace mh::media {

std::string StatusText(int status) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  // A failed lookup still writes a generic message, discarded here.
  if (av_strerror(status, text, sizeof text) < 0) return {};
  return text;
}

}  // namespace mh::media
