#pragma once
// Exact reads from a file the media layer opened itself: by position, so that
// the demuxer reading the same descriptor keeps its own.

#include <cstddef>
#include <cstdint>

namespace mh::media {

// pread of exactly `size` bytes at `offset` of `fd`: 0, a negative errno
// AVERROR, or AVERROR_INVALIDDATA when the file ends first.
int ReadFileBytes(int fd, int64_t offset, uint8_t* data, size_t size);

}  // namespace mh::media
