/*
 * Finds a layout's descriptor by its type code, through an index built at compile time, or by
 * platform format, scanning the table in order.
 */
#include "image/PixelType.h"

#include <array>
#include <cstddef>

namespace mh {
namespace {

// Must remain the highest code in the table, since it sizes the index.
constexpr int32_t kLastCode = RGBA16;

// Code -> position in kPixelTypes, -1 for codes the table lacks.
constexpr auto kIndex = [] {
  std::array<int8_t, kLastCode + 1> index{};
  index.fill(-1);
  for (std::size_t i = 0; i < std::size(kPixelTypes); ++i) {
    index[kPixelTypes[i].type] = static_cast<int8_t>(i);
  }
  return index;
}();

}  // namespace

const PixelTypeInfo* FindPixelType(PixelType type) {
  if (type < 0 || type > kLastCode) return nullptr;
  const int8_t i = kIndex[type];
  return i < 0 ? nullptr : &kPixelTypes[i];
}

const PixelTypeInfo* FindPixelTypeByPlatformFormat(uint32_t format) {
  // Zero marks layouts without a platform format; unchecked, it would match Undefined.
  if (format == 0) return nullptr;
  for (const PixelTypeInfo& info : kPixelTypes) {
    if (info.platformFormat == format) return &info;
  }
  return nullptr;
}

}  // namespace mh
