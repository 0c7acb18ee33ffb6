#pragma once
// Four-character codes: packed most significant byte first; as text, the bytes
// from the most significant down, ending at the first zero byte (so the small
// numeric pixel formats such as 24 give an empty text).

#include <cstdint>
#include <string>

namespace mh {

constexpr uint32_t FourCharCode(const char* s) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(s[3]));
}

inline std::string FourCharText(uint32_t code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((code >> shift) & 0xFF);
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

}  // namespace mh
