#pragma once
// Arithmetic on values read from a file (times, counts, offsets): a damaged
// file can hold any 64-bit value, and plain signed arithmetic on two of them
// may overflow, which is undefined. These clamp to the int64 range instead;
// a clamped time is as wrong as the file, but it is a value.

#include <cstdint>
#include <limits>

namespace mh::media {

inline constexpr int64_t kTimeMax = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kTimeMin = std::numeric_limits<int64_t>::min();

constexpr int64_t Clamp64(__int128 v) {
  return v > kTimeMax ? kTimeMax : v < kTimeMin ? kTimeMin : static_cast<int64_t>(v);
}
constexpr int64_t SatAdd(int64_t a, int64_t b) { return Clamp64(__int128(a) + b); }
constexpr int64_t SatSub(int64_t a, int64_t b) { return Clamp64(__int128(a) - b); }
constexpr int64_t SatMul(int64_t a, int64_t b) { return Clamp64(__int128(a) * b); }

}  // namespace mh::media
