#pragma once
// Bounds-checked big-endian reading of box payloads and the walk over a run
// of boxes: the one copy the box reader and the box editor share.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "platform/media/Saturating.h"

namespace mh::media::boxes {

// A movie box larger than this is not believed: it would only come from a
// damaged size field, and reading it would exhaust memory.
inline constexpr uint64_t kMaxMovieBox = 512ull << 20;

// A read-only view of bytes. Every read outside the view yields 0.
class Bytes {
 public:
  Bytes() = default;
  Bytes(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  const uint8_t* data() const { return p_; }
  size_t size() const { return n_; }
  bool Has(size_t off, size_t len) const { return off <= n_ && len <= n_ - off; }
  uint8_t U8(size_t off) const { return Has(off, 1) ? p_[off] : 0; }
  uint16_t U16(size_t off) const {
    return Has(off, 2) ? uint16_t((p_[off] << 8) | p_[off + 1]) : 0;
  }
  uint32_t U32(size_t off) const {
    if (!Has(off, 4)) return 0;
    return (uint32_t(p_[off]) << 24) | (uint32_t(p_[off + 1]) << 16) |
           (uint32_t(p_[off + 2]) << 8) | uint32_t(p_[off + 3]);
  }
  uint64_t U64(size_t off) const { return (uint64_t(U32(off)) << 32) | U32(off + 4); }
  // The bytes from `off` on, at most `len` of them; empty past the end.
  Bytes Sub(size_t off, size_t len) const {
    if (!Has(off, 0)) return {};
    return Bytes(p_ + off, std::min(len, n_ - off));
  }

 private:
  const uint8_t* p_ = nullptr;
  size_t n_ = 0;
};

// Calls fn(type, payload) for every well-formed child box in `b`, in order; a
// size of 1 takes the 64-bit size after the type, a size of 0 runs to the end
// of `b`. Stops at the first malformed size and returns the offset where the
// whole boxes end (b.size() when they fill `b`).
template <typename Fn>
size_t ForEachBox(Bytes b, Fn&& fn) {
  size_t off = 0;
  while (b.Has(off, 8)) {
    uint64_t size = b.U32(off);
    const uint32_t type = b.U32(off + 4);
    size_t header = 8;
    if (size == 1) {
      if (!b.Has(off, 16)) return off;
      size = b.U64(off + 8);
      header = 16;
    } else if (size == 0) {
      size = b.size() - off;
    }
    if (size < header || size > b.size() - off) return off;
    fn(type, b.Sub(off + header, size - header));
    off += size;
  }
  return off;
}

// value * to / from, rounded to nearest, saturated to the int64 range; 0 for
// a time scale `from` that is not positive.
inline int64_t Rescale(int64_t value, int64_t to, int64_t from) {
  if (from <= 0) return 0;
  const __int128 v = static_cast<__int128>(value) * to;
  const __int128 half = from / 2;
  return Clamp64(v >= 0 ? (v + half) / from : -((-v + half) / from));
}

}  // namespace mh::media::boxes
