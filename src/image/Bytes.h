#pragma once
// Little-endian loads and stores at any alignment.

#include <cstdint>

namespace mh {

inline uint32_t Load16(const uint8_t* p) { return p[0] | (uint32_t{p[1]} << 8); }
inline uint32_t Load32(const uint8_t* p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline void Store16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The 10-bit field at bit `shift` of a word.
inline uint32_t Field10(uint32_t word, int shift) { return (word >> shift) & 0x3FF; }
// Replaces the 10-bit field at `shift` with the low 10 bits of v.
inline uint32_t WithField10(uint32_t word, int shift, int32_t v) {
  return (word & ~(0x3FFu << shift)) | ((static_cast<uint32_t>(v) & 0x3FF) << shift);
}

}  // namespace mh
