#include "image/Pixel.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "image/Numeric.h"

namespace mh {
namespace {

// Applies f to the components of the pixel's family and to alpha.
template <typename F>
void ForEachComponent(Pixel& p, F&& f) {
  switch (p.model) {
    case ColorModel::RGB:
      f(p.r), f(p.g), f(p.b);
      break;
    case ColorModel::YCbCr601:
    case ColorModel::YCbCr709:
    case ColorModel::YCbCr240M:
      f(p.y), f(p.cb), f(p.cr);
      break;
    default:
      f(p.grey);
      break;
  }
  f(p.alpha);
}

int32_t WholeBits(uint32_t maximum) {
  return std::bit_width(static_cast<uint64_t>(maximum) + 1) - 1;
}

}  // namespace

Pixel& Pixel::Rescale(uint32_t newMax) {
  const uint32_t oldMax = max;
  if (newMax == oldMax) return *this;
  if (newMax > oldMax) {
    // A zero maximum carries no scale to widen from: the components are kept
    // as they are and only the maximum changes.
    if (oldMax != 0) {
      const float oldF = static_cast<float>(oldMax);
      const float newF = static_cast<float>(newMax);
      ForEachComponent(*this, [&](int32_t& c) {
        c = TruncToInt32(static_cast<float>(c) / oldF * newF);
      });
    }
  } else {
    // Shift counts of 32 or more would be undefined; 31 already maps every
    // value to 0 or -1, which the clamp then settles.
    const int32_t s = std::min(WholeBits(oldMax) - WholeBits(newMax), 31);
    const int64_t top = newMax;
    ForEachComponent(*this, [&](int32_t& c) {
      int64_t v = c;
      if (s >= 1) v = (c >> s) + ((c >> (s - 1)) % 2);
      c = static_cast<int32_t>(std::clamp<int64_t>(v, 0, top));
    });
  }
  max = newMax;
  return *this;
}

Pixel Pixel::ToGrey(uint32_t lumaSpan) const {
  double v;
  switch (model) {
    case ColorModel::RGB:
      v = (0.299 * r + 0.587 * g) + 0.114 * b;
      break;
    case ColorModel::YCbCr601:
    case ColorModel::YCbCr709:
    case ColorModel::YCbCr240M:
      if (lumaSpan == 0) {
        v = 0;
      } else {
        v = static_cast<double>(y) * static_cast<double>(max) / static_cast<double>(lumaSpan);
      }
      break;
    default:
      return *this;
  }
  Pixel out;
  out.max = max;
  out.model = ColorModel::Grey;
  out.alpha = alpha;
  out.grey = static_cast<int32_t>(std::clamp<int64_t>(TruncToInt64(v), 0, max));
  return out;
}

}  // namespace mh
