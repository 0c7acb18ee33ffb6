#pragma once
// Field formats shared by the replies.

#include <cstdint>
#include <locale>
#include <sstream>
#include <string>

#include "protocol/Conversions.h"
#include "sequence/FourCharCode.h"

namespace mh {

// A frame rate in the general notation with six significant digits:
// 30 -> "30", 29.97 -> "29.97", 0 -> "0".
inline std::string FormatRate(float rate) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << static_cast<double>(rate);
  return out.str();
}

// A four-character code as a reply field. Its text ends at the first zero byte
// (a code of 0, or a small number such as 24, leaves the field empty). A code
// comes from a file or from the host, so any byte of it that is not printable
// ASCII, and the double quote, is written as '?': no code can end the reply
// line or open a quoted stretch that swallows the fields after it. The field
// is quoted when it holds a blank.
inline std::string FormatCode(uint32_t code) {
  std::string text = FourCharText(code);
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E || byte == '"') c = '?';
  }
  return Quote(text);
}

}  // namespace mh
