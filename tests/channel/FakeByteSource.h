#pragma once
// A byte source for tests: hands out the bytes appended so far, then reports
// `end` (nothing ready, unless told it is hung up). Chunks given to
// ArriveWhenAwaited come one per Await, as if they arrived while the reader
// waited.

#include <deque>
#include <string>

#include "channel/TokenReader.h"

namespace mh::testing {

class FakeByteSource final : public ByteSource {
 public:
  explicit FakeByteSource(std::string bytes = {}, Result end = Result::Dry)
      : bytes_(std::move(bytes)), end_(end) {}
  void Append(const std::string& more) { bytes_ += more; }
  void HangUp() { end_ = Result::Stop; }
  void ArriveWhenAwaited(std::string chunk) { late_.push_back(std::move(chunk)); }
  size_t lateChunksLeft() const { return late_.size(); }
  bool Await(int) override {
    if (late_.empty()) return false;
    bytes_ += late_.front();
    late_.pop_front();
    return true;
  }
  Result Next(uint8_t* out) override {
    if (pos_ >= bytes_.size()) return end_;
    *out = static_cast<uint8_t>(bytes_[pos_++]);
    return Result::Byte;
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
  Result end_;
  std::deque<std::string> late_;
};

}  // namespace mh::testing
