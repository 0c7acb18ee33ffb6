#pragma once
// Conversions between command tokens and values, and the quoting of texts that
// may hold a blank, for the channel and the command handlers alike. Header-only:
// the room has nothing to link.

#include <cstdint>
#include <locale>
#include <sstream>
#include <string>
#include <string_view>

namespace mh {

namespace detail {

// Standard stream extraction: leading white space skipped, optional sign, the
// longest decimal prefix; the rest ignored. A token that yields no number, or
// a number out of the type's range, gives 0.
template <typename T>
T ExtractOrZero(std::string_view token) {
  std::istringstream in{std::string(token)};
  in.imbue(std::locale::classic());
  T value{};
  in >> value;
  return in.fail() ? T{} : value;
}

}  // namespace detail

inline int32_t ToInt(std::string_view token) { return detail::ExtractOrZero<int32_t>(token); }

// The platform's long integer is 32 bits wide in the protocol.
inline int32_t ToLong(std::string_view token) { return detail::ExtractOrZero<int32_t>(token); }

inline float ToFloat(std::string_view token) { return detail::ExtractOrZero<float>(token); }

// Encloses a text holding a blank in double quotes so that it stays one field;
// a text already enclosed, or without a blank, comes back unchanged. Quotes
// inside the text are not escaped.
inline std::string Quote(std::string_view text) {
  if (!text.empty() && text.front() == '"' && text.back() == '"') return std::string(text);
  if (text.find(' ') != std::string_view::npos) return "\"" + std::string(text) + "\"";
  return std::string(text);
}

// Removes one pair of enclosing double quotes, if there is one. A lone quote
// character counts as enclosed and gives the empty text.
inline std::string Unquote(std::string_view text) {
  if (!text.empty() && text.front() == '"' && text.back() == '"') {
    return text.size() == 1 ? std::string() : std::string(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

}  // namespace mh
