#pragma once
// Text decoded from UTF-8 into Unicode code points, for replies that carry
// names as numbers. Malformed input never fails: stray bytes are skipped and
// broken sequences become '?'. Header-only, like Conversions.h.

#include <cstdint>
#include <iostream>
#include <memory>
#include <string_view>

namespace mh {

class UniString {
 public:
  UniString() = default;
  explicit UniString(std::string_view utf8) { SetFromUtf8(utf8); }

  // Replaces the content with the code points of `utf8`, which ends at its
  // first zero byte. Writes a message to standard error when the text ends
  // inside a multi-byte sequence.
  void SetFromUtf8(std::string_view utf8) {
    codePoints_.reset();
    length_ = 0;
    capacity_ = 0;
    if (size_t zero = utf8.find('\0'); zero != std::string_view::npos) utf8 = utf8.substr(0, zero);
    const int32_t count = Decode(utf8, nullptr);
    if (count > 0) codePoints_ = std::make_unique<int32_t[]>(static_cast<size_t>(count));
    capacity_ = count;
    length_ = Decode(utf8, codePoints_.get());
  }

  int32_t Length() const { return length_; }
  int32_t Capacity() const { return capacity_; }

  // The code point at `index`; outside 0..capacity-1 a message goes to
  // standard error and the result is 0.
  int32_t At(int32_t index) const {
    if (index < 0 || index >= capacity_) {
      std::cerr << "UniString error: index out of range\n";
      return 0;
    }
    return codePoints_[static_cast<size_t>(index)];
  }

 private:
  static bool IsContinuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

  // One walk over the text: counts the code points and, when `out` is given,
  // stores them and reports a text cut short. Both walks take the same steps,
  // so they agree on the count.
  static int32_t Decode(std::string_view text, int32_t* out) {
    int32_t count = 0;
    auto emit = [&](int32_t cp) {
      if (out) out[count] = cp;
      ++count;
    };
    size_t i = 0;
    while (i < text.size()) {
      const auto b0 = static_cast<unsigned char>(text[i]);
      if (b0 < 0x80) {
        emit(b0);
        ++i;
        continue;
      }
      int trail = 0;
      int32_t cp = 0;
      if (b0 >= 0xC2 && b0 <= 0xDF) {
        trail = 1;
        cp = b0 & 0x1F;
      } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        trail = 2;
        cp = b0 & 0x0F;
      } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        trail = 3;
        cp = b0 & 0x07;
      } else {
        ++i;  // a continuation byte out of place, or a byte that never leads
        continue;
      }
      ++i;
      bool broken = false;
      for (int k = 0; k < trail; ++k) {
        if (i >= text.size()) {
          emit('?');
          if (out) std::cerr << "UniString error: unexpectedly reached end of string while reading.\n";
          return count;
        }
        const auto b = static_cast<unsigned char>(text[i]);
        if (!IsContinuation(b)) {
          broken = true;  // decoding goes on with the byte that broke the sequence
          break;
        }
        cp = (cp << 6) | (b & 0x3F);
        ++i;
      }
      emit(broken ? '?' : cp);
    }
    return count;
  }

  std::unique_ptr<int32_t[]> codePoints_;
  int32_t length_ = 0;
  int32_t capacity_ = 0;
};

}  // namespace mh
