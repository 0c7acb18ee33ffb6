#pragma once
// One pixel as plain integers: the unit all pixel work is done in.

#include <cstdint>

namespace mh {

// Which components of a Pixel are meaningful. Any value other than RGB and the
// three Y'CbCr models selects the grey component.
enum class ColorModel : int32_t {
  RGB = 0,
  YCbCr601 = 1,
  YCbCr709 = 2,
  YCbCr240M = 3,
  Grey = 4,
  None = 5,
};

struct Pixel {
  uint32_t max = 255;  // largest component value (2^depth - 1); opaque alpha for RGB/grey
  ColorModel model = ColorModel::None;
  int32_t r = 0, g = 0, b = 0;
  int32_t grey = 0;
  int32_t y = 0, cb = 0, cr = 0;  // offset-removed or raw codes, by the reader used
  int32_t alpha = 255;

  // Converts the pixel's family of components and alpha to a new maximum, in
  // place. Widening scales by the ratio of the maxima in single precision and
  // truncates (unclamped); narrowing shifts by whole bits, rounds half up and
  // clamps to 0..newMax. Equal maxima change nothing.
  Pixel& Rescale(uint32_t newMax);

  // Luminance of the pixel as a Grey pixel. lumaSpan (yHigh - yLow of the
  // image the pixel came from) is used only for Y'CbCr pixels. Grey, None and
  // unknown models are returned unchanged.
  Pixel ToGrey(uint32_t lumaSpan) const;
};

}  // namespace mh
