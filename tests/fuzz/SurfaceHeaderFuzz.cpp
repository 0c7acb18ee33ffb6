// Any 64 bytes as a surface header, with the id and the object size a look-up
// would pass (the next 4 and 8 bytes, little-endian). ParseSurfaceHeader must
// accept exactly the headers the contract allows, judged here again in 128-bit
// arithmetic, and what it accepts must encode back to the bytes it came from.

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

#include "platform/surface/Surface.h"
#include "platform/surface/SurfaceFormat.h"

namespace {

uint64_t Le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

bool Allowed(const uint8_t* h, uint32_t expectedId, uint64_t objectSize) {
  using Wide = unsigned __int128;
  const auto id = static_cast<uint32_t>(Le(h + 8, 4));
  const auto width = static_cast<uint32_t>(Le(h + 12, 4));
  const auto height = static_cast<uint32_t>(Le(h + 16, 4));
  const auto bytesPerRow = static_cast<uint32_t>(Le(h + 20, 4));
  const auto format = static_cast<uint32_t>(Le(h + 24, 4));
  const Wide dataOffset = Le(h + 28, 4);
  const Wide dataSize = Le(h + 32, 8);
  return std::memcmp(h, "MHSF", 4) == 0 && Le(h + 4, 4) == mh::kSurfaceVersion && id == expectedId &&
         id != 0 && width > 0 && height > 0 && bytesPerRow >= mh::MinBytesPerRow(format, width) &&
         dataOffset >= 64 && dataOffset % 64 == 0 && dataSize == Wide{bytesPerRow} * height &&
         dataOffset + dataSize <= objectSize &&
         dataOffset + dataSize <= std::numeric_limits<size_t>::max();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < mh::kSurfaceHeaderSize + 12) return 0;
  const auto expectedId = static_cast<uint32_t>(Le(data + mh::kSurfaceHeaderSize, 4));
  const uint64_t objectSize = Le(data + mh::kSurfaceHeaderSize + 4, 8);
  const std::span<const uint8_t, mh::kSurfaceHeaderSize> header(data, mh::kSurfaceHeaderSize);

  const std::optional<mh::SurfaceHeader> parsed = mh::ParseSurfaceHeader(header, expectedId, objectSize);
  if (parsed.has_value() != Allowed(data, expectedId, objectSize)) __builtin_trap();
  if (!parsed) return 0;
  // The fields end at byte 56; the rest of the header is not the parser's.
  uint8_t again[mh::kSurfaceHeaderSize];
  mh::EncodeSurfaceHeader(*parsed, std::span<uint8_t, mh::kSurfaceHeaderSize>(again));
  if (std::memcmp(again, data, 56) != 0) __builtin_trap();
  return 0;
}
