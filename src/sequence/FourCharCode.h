#pragma once
// A four-character code as text: its bytes from the most significant down,
// ending at the first zero byte (so the small numeric pixel formats such as 24
// give an empty text).

#include <cstdint>
#include <string>

namespace mh {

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
