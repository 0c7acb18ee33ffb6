/*
 * Checks how UTF-8 bytes become code points, what refilling leaves behind, and what a bad index
 * does. Broken input never fails a call: it shows up as a question mark (63), as skipped bytes, or
 * as a message on standard error. That stream is therefore captured around the calls whose
 * messages matter and compared exactly.
 */
#include "protocol/UniString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mh {
namespace {

std::vector<int32_t> CodePoints(const UniString& s) {
  std::vector<int32_t> out;
  for (int32_t i = 0; i < s.Length(); ++i) out.push_back(s.At(i));
  return out;
}

TEST(UniStringTest, DecodesUtf8) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int32_t> expected;
    bool endMessage;
  };
  // For example, C3 A9 gives 3 * 64 + 41 = 233. A broken sequence yields one 63, and the byte that
  // broke it is then read afresh. Some literals are split because a hex escape would otherwise
  // take in the following A or a. Texts with a zero byte inside need their explicit length.
  const Case cases[] = {
      {"ascii", "avc1", {97, 118, 99, 49}, false},
      {"empty", "", {}, false},
      {"two bytes", "\xC3\xA9", {233}, false},
      {"three bytes", "\xE2\x82\xAC", {8364}, false},
      {"four bytes", "\xF0\x9F\x8E\xAC", {127916}, false},
      {"broken sequence goes on with the breaking byte", "A\xC3" "A", {65, 63, 65}, false},
      {"broken four-byte sequence", "\xF0\x9F" "A", {63, 65}, false},
      {"cut short by the end", "A\xC3", {65, 63}, true},
      {"cut short after a continuation", "\xE2\x82", {63}, true},
      {"lone continuation byte skipped", "\x80", {}, false},
      {"never-leading bytes skipped", "\xC0\xC1" "a\xF5\xFF", {97}, false},
      {"ends at the first zero byte", std::string("ab\0cd", 5), {97, 98}, false},
      {"zero byte cuts a sequence short", std::string("\xC3\0\xA9", 3), {63}, true},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    UniString s(c.bytes);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(CodePoints(s), c.expected) << c.name;
    EXPECT_EQ(s.Capacity(), s.Length()) << c.name;
    EXPECT_EQ(err, c.endMessage ? "UniString error: unexpectedly reached end of string while reading.\n" : "")
        << c.name;
  }
}

TEST(UniStringTest, RefillReplacesContent) {
  UniString s("\xE2\x82\xAC\xE2\x82\xAC");
  s.SetFromUtf8("ab");
  EXPECT_EQ(CodePoints(s), (std::vector<int32_t>{97, 98}));
  // An empty refill must also bring the capacity down to 0, not just the length.
  s.SetFromUtf8("");
  EXPECT_EQ(s.Length(), 0);
  EXPECT_EQ(s.Capacity(), 0);
}

TEST(UniStringTest, OutOfRangeIndexReportsOnStandardError) {
  UniString s("ab");
  // The indices are one below the start, one past the end and far beyond it; each gives 0 and one
  // message.
  for (int32_t index : {-1, 2, 100}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(s.At(index), 0) << index;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "UniString error: index out of range\n") << index;
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(s.At(1), 98);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace mh
