#pragma once
// Uncompressed movies whose samples already hold the delivered layout: their
// frames are read from the file straight into the caller's buffer, with no
// decoder and no repacking. The bytes delivered are exactly those that
// libavcodec's decoder followed by the frame converter would give: the rules
// below follow how each decoder reads its sample (row stride, byte order,
// bits it ignores), and any sample they do not describe exactly is left to
// the decoder.

#include <cstdint>
#include <optional>

#include "platform/media/FFmpegCompat.h"

namespace mh::media {

// Where a delivered frame's rows lie in one stored sample.
struct StoredRows {
  int64_t stride = 0;  // bytes from one row of the sample to the next
  int rowBytes = 0;    // leading bytes of each row that become the delivered row
  // Bits the decoder drops and the packer writes as 0: 'v210' keeps 30 bits
  // of each word and the used fields of a partial last group, 'v410' the top
  // 30 bits of each word.
  enum class Mask { None, V210, V410 } mask = Mask::None;
};

// How frames of the stream `par` (its decoder's output format in
// par.format) delivered as `code` lie in a sample of `sampleSize` bytes, or
// nothing when such a sample is not a plain copy of the delivered rows:
// another codec or layout, a size the decoder would read differently (row
// padding it infers, headers, flips, bit expansion), an odd width of a 4:2:2
// layout. Frames in full-range codes (scaled on delivery) and cropped frames
// are the caller's to exclude.
std::optional<StoredRows> StoredRowsFor(const AVCodecParameters& par, uint32_t code,
                                        int64_t sampleSize);

// Reads the sample at `offset` of the file `fd` (pread only) as `rows` into
// `height` rows of `bytesPerRow` bytes at `dst`, bytes past the row's pixels
// zeroed; the rows are read on several threads. Returns 0, a negative errno
// AVERROR from the read, or AVERROR_INVALIDDATA when the file ends before
// the sample does.
int ReadStoredRows(int fd, int64_t offset, const StoredRows& rows, int width, int height,
                   uint8_t* dst, int bytesPerRow);

}  // namespace mh::media
