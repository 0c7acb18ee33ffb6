#pragma once

#include <cstdint>

namespace mh::media {

// A four-character code (box type, codec, pixel or audio format), packed most
// significant byte first.
constexpr uint32_t FourCC(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

}  // namespace mh::media
