/*
 * Manages a frame's storage and description: one block of pixel bytes, a table of row pointers
 * into it, and the fields that say how to read the codes. SetType derives those fields from the
 * pixel type, StrideFor turns type and width into a row size, and Allocate obtains the memory;
 * Resize uses them in that order. CopyFrom gets its storage first, then lets SetType fill in
 * defaults that the source's own values replace. alphaSpan and background are derived from the
 * limits and go stale if those are edited by hand.
 */
#include "image/Image.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

namespace mh {
namespace {

constexpr int64_t kMaxBytes = std::numeric_limits<int32_t>::max();

}  // namespace

Image::~Image() { ReleaseStorage(); }

void Image::ReleaseStorage() {
  if (rows) {
    // The table holds the pointer to the block, so the block is freed before the table. A block
    // that is not owned stays with its holder.
    if (ownsStorage && rows[0] != nullptr) delete[] rows[0];
    rows.reset();
  }
}

void Image::SetType(PixelType newType) {
  if (const PixelTypeInfo* info = FindPixelType(newType)) {
    bytesPerPixel = info->bytesPerPixel;
    bitDepth = info->bitDepth;
    maxValue = bitDepth > 0 ? (1u << bitDepth) - 1 : 0;
    switch (info->range) {
      case CodeRange::Zero:
        yLow = yHigh = cbLow = cbHigh = crLow = crHigh = alphaLow = alphaHigh = 0;
        break;
      case CodeRange::Full:
        yLow = cbLow = crLow = alphaLow = 0;
        yHigh = cbHigh = crHigh = alphaHigh = maxValue;
        break;
      case CodeRange::Video: {
        // Video limits are defined for 8 bits and scaled up: 10 bits give k = 4, so luma runs
        // 64..940 and chroma 64..960. The shift needs a depth of at least 8.
        const uint32_t k = 1u << (bitDepth - 8);
        yLow = cbLow = crLow = alphaLow = 16 * k;
        yHigh = alphaHigh = 235 * k;
        cbHigh = crHigh = 240 * k;
        break;
      }
    }
    alphaSpan = alphaHigh - alphaLow;
    colorModel = info->colorModel;
    matrix = static_cast<YCbCrMatrix>(info->matrix);
    tailPadding = info->tailPadding;
    if (IsYCbCr(newType)) halfWidthChroma = info->halfWidthChroma;
  }
  type = newType;
  ResetBackground();
}

void Image::ResetBackground() {
  Pixel p;
  if (IsRgb(type)) {
    p.model = ColorModel::RGB;
    p.alpha = static_cast<int32_t>(maxValue);
  } else if (IsYCbCr(type)) {
    p.model = YCbCrModelFor(matrix);
    // Measured from the low limit: 16..240 gives 112.
    p.cb = static_cast<int32_t>((cbHigh - cbLow) / 2);
    p.cr = static_cast<int32_t>((crHigh - crLow) / 2);
    p.alpha = static_cast<int32_t>(alphaSpan);
  } else if (IsGrey(type)) {
    p.model = ColorModel::Grey;
    p.alpha = static_cast<int32_t>(maxValue);
  } else {
    return;
  }
  p.max = maxValue;
  background = p;
}

bool Image::Allocate(int32_t w, int32_t h, int32_t rowStride) {
  // Checked before anything is released, so a zero argument leaves the present image intact.
  if (w == 0 || h == 0 || rowStride == 0) return false;
  ReleaseStorage();
  width = w;
  height = h;
  stride = rowStride;
  valid = false;

  // Computed in 64 bits so that an oversized request is seen rather than wrapped: 40000 rows of
  // 60000 bytes are 2.4 billion and are refused.
  const int64_t blockBytes = static_cast<int64_t>(h) * rowStride + tailPadding;
  const int64_t tableBytes = static_cast<int64_t>(h) * static_cast<int64_t>(sizeof(uint8_t*));
  uint8_t* block = nullptr;
  if (w > 0 && h > 0 && rowStride > 0 && tailPadding >= 0 && blockBytes <= kMaxBytes &&
      tableBytes <= kMaxBytes) {
    rows.reset(new (std::nothrow) uint8_t*[h]);
    if (rows) block = new (std::nothrow) uint8_t[blockBytes];
  }
  if (block == nullptr) {
    // A table without a block holds uninitialised pointers and must not stay, since ReleaseStorage
    // would read rows[0].
    rows.reset();
    width = height = stride = 0;
    return false;
  }
  for (int32_t i = 0; i < h; ++i) rows[i] = block + static_cast<int64_t>(i) * rowStride;
  ownsStorage = true;
  valid = true;
  return true;
}

bool Image::Resize(int32_t w, int32_t h, PixelType newType) {
  if (newType == Undefined) {
    std::fputs("Error: Resizing an image of undefined type\n", stderr);
    return false;
  }
  if (valid && ownsStorage && w == width && h == height && newType == type) return true;
  // Must precede StrideFor, which reads the type and bytesPerPixel.
  SetType(newType);
  const int32_t newStride = StrideFor(w);
  // A different type with the same stride reuses the block, and the old bytes stay in it.
  if (ownsStorage && valid && w == width && h == height && newStride == stride) return true;
  stride = newStride;
  return Allocate(w, h, newStride);
}

bool Image::CopyFrom(const Image& source) {
  if (!rows || height != source.height || stride != source.stride) {
    stride = source.stride;
    valid = Allocate(source.width, source.height, source.stride);
    if (!valid) return false;
  }
  width = source.width;
  // Fills in the type's defaults first; the assignments below then restore whatever the source had
  // changed.
  SetType(source.type);
  matrix = source.matrix;
  colorModel = source.colorModel;
  halfWidthChroma = source.halfWidthChroma;
  bitDepth = source.bitDepth;
  yLow = source.yLow, yHigh = source.yHigh;
  cbLow = source.cbLow, cbHigh = source.cbHigh;
  crLow = source.crLow, crHigh = source.crHigh;
  alphaLow = source.alphaLow, alphaHigh = source.alphaHigh;
  alphaSpan = alphaHigh - alphaLow;
  if (source.rows) {
    for (int32_t i = 0; i < height; ++i) std::memcpy(rows[i], source.rows[i], stride);
  }
  return true;
}

void Image::SetMatrix(YCbCrMatrix newMatrix) {
  matrix = newMatrix;
  if (IsRgb(type)) {
    colorModel = ColorModel::RGB;
  } else if (IsYCbCr(type)) {
    colorModel = (newMatrix >= Matrix601 && newMatrix <= Matrix240M)
                     ? static_cast<ColorModel>(static_cast<int32_t>(newMatrix))
                     : ColorModel::None;
  } else if (IsGrey(type)) {
    colorModel = ColorModel::Grey;
  } else {
    colorModel = ColorModel::None;
  }
}

int32_t Image::StrideFor(int32_t w) const {
  const int64_t w64 = w;
  int64_t s;
  switch (type) {
    case CbYCrY8:
      // Each started pair takes 4 bytes, so a width of 5 needs 3 pairs and 12 bytes.
      s = (w64 + 1) / 2 * 4;
      break;
    case CbYCrY10Packed:
      // 128 bytes for every started group of six pixels.
      s = (w64 + 5) / 6 * 128;
      break;
    case CbYCrY10:
    case CbYCrY12:
    case CbYCrY14:
    case CbYCrY16:
      s = (w64 + 1) / 2 * 8;
      break;
    default:
      s = static_cast<int64_t>(bytesPerPixel) * w64;
      break;
  }
  // A stride that does not fit is reported as -1, which Allocate refuses.
  return s > kMaxBytes ? -1 : static_cast<int32_t>(s);
}

int64_t Image::BlockSize() const {
  return rows ? static_cast<int64_t>(height) * stride + tailPadding : 0;
}

}  // namespace mh
