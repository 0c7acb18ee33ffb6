/*
 * Checks how FormatCode turns a 32-bit code into one field of a reply line. A single table pairs
 * codes with the expected text: bytes are read from the top one down until the first zero,
 * control, high and double quote bytes become question marks, and a field containing a blank is
 * put in quotes.
 */
#include "commands/ReplyFormat.h"

#include <gtest/gtest.h>

#include <string>

namespace mh {
namespace {

constexpr uint32_t Bytes(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  // The first character lands in the top byte, so 'avc1' is 0x61766331. The plain number 24 has a
  // zero top byte, which is why its field is empty.
  return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

// A code field must stay one field of one line whatever the code's bytes are,
// and a well-formed code must read exactly as before.
TEST(FormatCode, EveryCodeBecomesOneFieldOfOneLine) {
  const struct {
    const char* what;
    uint32_t code;
    std::string field;
  } cases[] = {
      {"plain code", Bytes('a', 'v', 'c', '1'), "avc1"},
      {"code with a blank is quoted", Bytes('r', 'a', 'w', ' '), "\"raw \""},
      {"all blanks", Bytes(' ', ' ', ' ', ' '), "\"    \""},
      {"zero gives the empty field", 0, ""},
      {"small number gives the empty field", 24, ""},
      {"text ends at the first zero byte", Bytes('m', 0, 'p', '4'), "m"},
      {"trailing zero bytes", Bytes('a', 'b', 0, 0), "ab"},
      {"newline", Bytes('m', '\n', 'p', '4'), "m?p4"},
      {"carriage return and tab", Bytes('\r', 'a', '\t', 'b'), "?a?b"},
      {"double quote", Bytes('m', '"', 'p', '4'), "m?p4"},
      {"enclosing quotes are not left to the reader", Bytes('"', 'a', 'b', '"'), "?ab?"},
      {"quote beside a blank", Bytes('"', ' ', 'x', '"'), "\"? x?\""},
      {"delete and high bytes", Bytes(0x7F, 0x80, 0xE9, 'z'), "???z"},
      {"printable punctuation is kept", Bytes('!', '~', '.', '-'), "!~.-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FormatCode(c.code), c.field);
  }
}

}  // namespace
}  // namespace mh
