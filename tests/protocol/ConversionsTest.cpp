/*
 * Checks the conversions between protocol text and values with tables of inputs and exact results.
 * Numbers are read from the front of a token, and what follows them is ignored; a token without a
 * usable number gives 0, so a caller cannot tell failure from a real zero. Quoting and unquoting
 * are checked separately, as they are not exact inverses for every text.
 */
#include "protocol/Conversions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace mh {
namespace {

TEST(ToIntTest, TakesTheLongestDecimalPrefix) {
  struct Case {
    const char* token;
    int32_t expected;
  };
  const Case cases[] = {
      {"12", 12},        {"12abc", 12},  {"-3", -3},     {"+7", 7},
      {"  42", 42},      {"\t\n9", 9},   {"0x10", 0},    {"29.97", 29},
      {"2147483647", std::numeric_limits<int32_t>::max()},
      {"-2147483648", std::numeric_limits<int32_t>::min()},
      // No number at all, or out of range: the failure value 0.
      {"", 0},           {"abc", 0},     {"-", 0},       {"2147483648", 0},
      {"-2147483649", 0}, {"99999999999999999999", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToInt(c.token), c.expected) << "token '" << c.token << "'";
    // ToLong must agree even on 2147483648, which gives 0, so it keeps to the 32-bit range as
    // well.
    EXPECT_EQ(ToLong(c.token), c.expected) << "token '" << c.token << "'";
  }
}

TEST(ToFloatTest, ReadsFractionAndExponent) {
  struct Case {
    const char* token;
    float expected;
  };
  const Case cases[] = {
      {"25", 25.0f},   {"2.5e1", 25.0f}, {"29.97", 29.97f}, {"-0.5", -0.5f},
      {" 3.25x", 3.25f}, {".5", 0.5f},   {"12abc", 12.0f},
      {"abc", 0.0f},   {"", 0.0f},       {"1e999", 0.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToFloat(c.token), c.expected) << "token '" << c.token << "'";
  }
}

TEST(QuoteTest, QuotesOnlyTextsWithABlank) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Only a space counts as a blank here; a tab or newline does not. A text already enclosed in
  // quotes stays as it is, but a quote at one end alone does not count as enclosed.
  const Case cases[] = {
      {"raw ", "\"raw \""},         {"avc1", "avc1"},
      {"", ""},                     {"\"raw \"", "\"raw \""},
      {"a\tb", "a\tb"},             {"a\nb", "a\nb"},
      {"my movie.mov", "\"my movie.mov\""},
      {"a\"b c", "\"a\"b c\""},     {"\"", "\""},
      {"\" x", "\"\" x\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.text), c.expected) << "text '" << c.text << "'";
}

TEST(UnquoteTest, RemovesOneEnclosingPair) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // A lone quote becomes empty, while a quote at just one end of a longer text stays.
  const Case cases[] = {
      {"\"avc1\"", "avc1"}, {"avc1", "avc1"},     {"\"raw \"", "raw "},
      {"\"", ""},           {"\"\"", ""},         {"", ""},
      {"\"\"x\"\"", "\"x\""}, {"\"abc", "\"abc"}, {"abc\"", "abc\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Unquote(c.text), c.expected) << "text '" << c.text << "'";
}

}  // namespace
}  // namespace mh
