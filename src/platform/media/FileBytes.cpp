/*
 * Fills a buffer from a file by repeating pread until the whole range has arrived.
 */
#include "platform/media/FileBytes.h"

#include <unistd.h>

#include <cerrno>

#include "platform/media/FFmpegCompat.h"

namespace mh::media {

int ReadFileBytes(int fd, int64_t offset, uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    // A read may return fewer bytes than asked for, so each pass continues at offset + done with
    // what remains.
    const ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(offset) +
                                                                static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR_INVALIDDATA;  // the file is shorter than it was
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace mh::media
