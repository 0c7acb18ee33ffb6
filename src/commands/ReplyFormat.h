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

// A four-character code as a reply field: its text, quoted when it holds a blank.
inline std::string FormatCode(uint32_t code) { return Quote(FourCharText(code)); }

}  // namespace mh
