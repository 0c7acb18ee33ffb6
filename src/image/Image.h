#pragma once
// One frame's pixels in one contiguous block addressed through a row table,
// with everything needed to interpret the bytes.

#include <cstdint>
#include <memory>
#include <string>

#include "image/Pixel.h"
#include "image/PixelType.h"

namespace mh {

enum YCbCrMatrix : int32_t {
  MatrixNone = 0,
  Matrix601 = 1,   // ITU-R BT.601
  Matrix709 = 2,   // ITU-R BT.709
  Matrix240M = 3,  // SMPTE 240M
};

// Ownership: the row table is always the image's. The block rows[0] points to
// is released (as a byte array, delete[]) only while ownsStorage is true; a
// holder that takes the block over clears ownsStorage and frees it the same
// way. Images own raw storage and therefore cannot be copied; use CopyFrom.
class Image {
 public:
  Image() = default;
  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  std::string name = "none";
  uint32_t halfWidthChroma = 0;  // 1: horizontal pixel pairs share Cb/Cr
  int32_t bitDepth = 8;
  uint32_t yLow = 0, yHigh = 255;
  uint32_t cbLow = 0, cbHigh = 255;
  uint32_t crLow = 0, crHigh = 255;
  uint32_t alphaLow = 0, alphaHigh = 255;
  std::unique_ptr<uint8_t*[]> rows;  // height entries; rows[0] is the block start
  Pixel background;                  // reported (alpha 0) for coordinates outside
  bool ownsStorage = true;
  int32_t width = 0, height = 0;
  int32_t stride = 0;       // bytes from one row start to the next
  int32_t tailPadding = 0;  // bytes allocated after height * stride
  int32_t bytesPerPixel = 0;
  uint32_t maxValue = 255;  // 2^bitDepth - 1
  uint32_t alphaSpan = 255; // alphaHigh - alphaLow
  PixelType type = Undefined;
  ColorModel colorModel = ColorModel::None;
  YCbCrMatrix matrix = MatrixNone;
  bool valid = false;

  // Sets type and every type-derived field, then rebuilds the background.
  // An unlisted code changes only `type` (and the background, for a code
  // inside a family range).
  void SetType(PixelType newType);
  // Opaque black (neutral chroma for Y'CbCr) from the current type and fields.
  void ResetBackground();
  // New owned block of h * stride + tailPadding uninitialised bytes and its
  // row table. Zero arguments: false, nothing changes. Sizes that overflow
  // signed 32-bit, negative sizes or no memory: false, image left empty.
  bool Allocate(int32_t w, int32_t h, int32_t rowStride);
  // Makes this an allocated image of that geometry and type, keeping the
  // block when it is owned and the geometry and stride already match.
  bool Resize(int32_t w, int32_t h, PixelType newType);
  // Deep copy of the source's pixels and description (not name/ownsStorage).
  // False when storage could not be obtained.
  bool CopyFrom(const Image& source);
  void SetMatrix(YCbCrMatrix newMatrix);
  // Row stride this image's current type needs for `w` pixels.
  int32_t StrideFor(int32_t w) const;
  // Bytes the block holds after a successful Allocate: height * stride + tailPadding.
  int64_t BlockSize() const;

  // Decoding accessors: Y'CbCr components and alpha measured from the low codes.
  Pixel GetPixel(int32_t x, int32_t y) const;
  void SetPixel(int32_t x, int32_t y, const Pixel& p);
  // Raw accessors: the stored codes unchanged.
  Pixel GetRawPixel(int32_t x, int32_t y) const;
  void SetRawPixel(int32_t x, int32_t y, const Pixel& p);

  // Fills dst with this image's pixels in dst's layout, ranges and matrix.
  void ConvertTo(Image& dst) const;

 private:
  void ReleaseStorage();
};

}  // namespace mh
