#pragma once
// Mapping of one channel's codes from a source range onto a destination range.

#include <algorithm>
#include <cstdint>

#include "image/Numeric.h"

namespace mh {

// One channel's range map: out = trunc(dLow + (in - sLow) * f) in single
// precision. Results are clamped to the destination field's code range
// 0..maxValue, so footroom and headroom codes survive while a code that would
// not fit the field is pinned instead of wrapping.
struct ChannelMap {
  float f, dLow;
  int64_t sLow;
  int32_t top;
  ChannelMap(uint32_t sLo, uint32_t sHi, uint32_t dLo, uint32_t dHi, uint32_t dMax)
      : f(static_cast<float>(dHi - dLo) / static_cast<float>(sHi - sLo)),
        dLow(static_cast<float>(dLo)),
        sLow(sLo),
        top(static_cast<int32_t>(std::min<uint32_t>(dMax, 0x7FFFFFFF))) {}
  int32_t operator()(int32_t in) const {
    const float v = dLow + static_cast<float>(in - sLow) * f;
    return std::clamp(TruncToInt32(v), 0, top);
  }
};


}  // namespace mh
