#include "platform/media/read/StoredRows.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "platform/media/FileBytes.h"
#include "platform/media/FourCC.h"
#include "platform/media/PixelFormats.h"
#include "platform/media/RowWorkers.h"
#include "platform/media/read/MovieReader.h"

namespace mh::media {
namespace {

// Codecs whose decoder reads `bytesPerPixel` bytes a pixel, rows back to
// back, in the order the delivered layout has them: their samples are exactly
// width × height × bytesPerPixel bytes (the decoders refuse smaller ones and
// ignore what lies past that).
struct PackedCodec {
  AVCodecID id;
  uint32_t code;
  int bytesPerPixel;
  StoredRows::Mask mask;
};
constexpr PackedCodec kPackedCodecs[] = {
    {AV_CODEC_ID_V308, FourCC("v308"), 3, StoredRows::Mask::None},  // Cr Y' Cb
    {AV_CODEC_ID_V408, FourCC("v408"), 4, StoredRows::Mask::None},  // Cb Y' Cr A
    {AV_CODEC_ID_V410, FourCC("v410"), 4, StoredRows::Mask::V410},  // 2 unused bits, Cb Y' Cr
};

// Sample descriptions that make libavcodec's raw video decoder do more than
// point at the sample: invert chroma ('yuv2'), skip a header ('AV1x',
// 'AVup'), flip the rows ('cyuv', 'WRAW', the BMP tag 3).
bool RawTagTransforms(uint32_t tag) {
  for (uint32_t t : {MKTAG('y', 'u', 'v', '2'), MKTAG('A', 'V', '1', 'x'), MKTAG('A', 'V', 'u', 'p'),
                     MKTAG('c', 'y', 'u', 'v'), MKTAG('W', 'R', 'A', 'W'), MKTAG(3, 0, 0, 0)})
    if (tag == t) return true;
  return (tag & 0xFFFFFF) == MKTAG('B', 'I', 'T', 0);
}

// The raw video decoder: the row stride is the minimal one, except for the
// layouts below, whose rows it takes as padded to 4 bytes when the sample is
// large enough for that.
std::optional<StoredRows> RawRows(const AVCodecParameters& par, uint32_t code, int64_t size) {
  const DeliveredFormat* f = FindDeliveredFormat(code);
  const auto format = static_cast<AVPixelFormat>(par.format);
  if (!f || f->packer != Packer::None || f->ffmpeg != format) return std::nullopt;
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  constexpr uint64_t kNotPlain = AV_PIX_FMT_FLAG_PLANAR | AV_PIX_FMT_FLAG_PAL |
                                 AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL |
                                 AV_PIX_FMT_FLAG_FLOAT;
  if (!d || (d->flags & kNotPlain) || RawTagTransforms(par.codec_tag)) return std::nullopt;
  if (d->log2_chroma_w && (par.width & 1)) return std::nullopt;
  // 16-bit layouts coded with fewer bits are expanded by the decoder.
  const int bits = av_get_bits_per_pixel(d);
  if (bits == 16 && par.bits_per_coded_sample > 0 && par.bits_per_coded_sample < 16)
    return std::nullopt;
  // A "BottomUp" marker flips the rows.
  static constexpr char kBottomUp[] = "BottomUp";
  if (par.extradata_size >= 9 &&
      std::memcmp(par.extradata + par.extradata_size - 9, kBottomUp, 9) == 0)
    return std::nullopt;
  const int minimal = av_image_get_linesize(format, par.width, 0);
  if (minimal <= 0) return std::nullopt;
  int64_t stride = minimal;
  const bool padsTo4 = format == AV_PIX_FMT_RGB24 || format == AV_PIX_FMT_BGR24;
  const int64_t padded = (int64_t{minimal} + 3) & ~int64_t{3};
  if (padsTo4 && padded * par.height <= size) stride = padded;
  if (stride * par.height != size) return std::nullopt;
  return StoredRows{stride, minimal, StoredRows::Mask::None};
}

// libavcodec's 'v210' decoder reads rows padded to whole 48-pixel blocks (128
// bytes), the stride the delivered layout has too. Samples of any other size
// (the short-padded rows it also guesses at) go to the decoder, and so do odd
// widths, of which it leaves samples undefined.
std::optional<StoredRows> V210Rows(const AVCodecParameters& par, int64_t size) {
  if (par.codec_tag != MKTAG('v', '2', '1', '0') || (par.width & 1)) return std::nullopt;
  const int64_t stride = (int64_t{par.width} + 47) / 48 * 128;
  if (stride * par.height != size || stride != BytesPerRowFor(FourCC("v210"), par.width))
    return std::nullopt;
  // Whole groups of six pixels, and a partial one.
  const int rowBytes = static_cast<int>((int64_t{par.width} + 5) / 6 * 16);
  return StoredRows{stride, rowBytes, StoredRows::Mask::V210};
}

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Clears what the decoder would not carry over of one row of `width` pixels.
void MaskRow(StoredRows::Mask mask, int width, uint8_t* row) {
  if (mask == StoredRows::Mask::V410) {
    for (int x = 0; x < width; ++x) Store32(row + 4 * x, Load32(row + 4 * x) & ~3u);
    return;
  }
  if (mask != StoredRows::Mask::V210) return;
  // Word fields, little-endian: bits 0-9, 10-19, 20-29; the top two unused.
  const int groups = width / 6;
  for (int i = 0; i < groups * 4; ++i) Store32(row + 4 * i, Load32(row + 4 * i) & 0x3FFFFFFFu);
  uint8_t* last = row + 16 * groups;
  // Pixels past the width read as 0: with 2 left the group holds Cb Y' Cr and
  // Y'; with 4, Cb Y' Cr, Y' Cb Y', Cr Y'.
  switch (width % 6) {
    case 2:
      Store32(last, Load32(last) & 0x3FFFFFFFu);
      Store32(last + 4, Load32(last + 4) & 0x3FFu);
      Store32(last + 8, 0);
      Store32(last + 12, 0);
      break;
    case 4:
      Store32(last, Load32(last) & 0x3FFFFFFFu);
      Store32(last + 4, Load32(last + 4) & 0x3FFFFFFFu);
      Store32(last + 8, Load32(last + 8) & 0xFFFFFu);
      Store32(last + 12, 0);
      break;
    default: break;
  }
}

}  // namespace

std::optional<StoredRows> StoredRowsFor(const AVCodecParameters& par, uint32_t code,
                                        int64_t sampleSize) {
  if (par.width <= 0 || par.height <= 0 || sampleSize <= 0) return std::nullopt;
  const int bytesPerRow = BytesPerRowFor(code, par.width);
  if (bytesPerRow <= 0) return std::nullopt;
  std::optional<StoredRows> rows;
  if (par.codec_id == AV_CODEC_ID_RAWVIDEO) {
    rows = RawRows(par, code, sampleSize);
  } else if (par.codec_id == AV_CODEC_ID_V210) {
    if (code == FourCC("v210")) rows = V210Rows(par, sampleSize);
  } else {
    for (const PackedCodec& c : kPackedCodecs) {
      if (c.id != par.codec_id || c.code != code) continue;
      const int64_t stride = int64_t{c.bytesPerPixel} * par.width;
      if (stride * par.height == sampleSize)
        rows = StoredRows{stride, static_cast<int>(stride), c.mask};
    }
  }
  // The delivered row holds the sample's row.
  if (rows && rows->rowBytes > bytesPerRow) return std::nullopt;
  return rows;
}

int ReadStoredRows(int fd, int64_t offset, const StoredRows& rows, int width, int height,
                   uint8_t* dst, int bytesPerRow) {
  if (fd < 0 || offset < 0 || width <= 0 || height <= 0 || rows.rowBytes > bytesPerRow ||
      rows.stride < rows.rowBytes)
    return AVERROR(EINVAL);
  std::atomic<int> failure{0};
  const auto rowBytes = static_cast<size_t>(rows.rowBytes);
  const auto tail = static_cast<size_t>(bytesPerRow - rows.rowBytes);
  // Each band of rows is its own read when the sample's rows are the
  // buffer's; the copy out of the page cache and the first touch of the
  // buffer's pages then run on every worker at once.
  RowWorkers::Shared().Run(height, [&](unsigned, int begin, int end) {
    uint8_t* first = dst + ptrdiff_t(begin) * bytesPerRow;
    int status = 0;
    if (rows.stride == bytesPerRow) {
      status = ReadFileBytes(fd, offset + int64_t{begin} * rows.stride, first,
                             size_t(end - begin) * size_t(bytesPerRow));
    } else {
      for (int y = begin; y < end && status == 0; ++y)
        status = ReadFileBytes(fd, offset + int64_t{y} * rows.stride,
                               dst + ptrdiff_t(y) * bytesPerRow, rowBytes);
    }
    if (status < 0) {
      failure.store(status);
      return;
    }
    for (int y = begin; y < end; ++y) {
      uint8_t* row = dst + ptrdiff_t(y) * bytesPerRow;
      MaskRow(rows.mask, width, row);
      if (tail) std::memset(row + rowBytes, 0, tail);
    }
  });
  return failure.load();
}

}  // namespace mh::media
