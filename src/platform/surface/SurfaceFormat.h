#pragma once
// The facts about pixel formats that shared surfaces need: how many bytes a row
// of a given width takes at least, and whether images hold the format's 16-bit
// words in the opposite byte order to the surface. One table holds them
// (SurfaceFormat.cpp); everything here is computed from it.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace mh {

// Packs four characters most significant byte first, as pixel format codes are.
constexpr uint32_t PixelFormatCode(const char (&s)[5]) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(s[3]));
}

// Fewest bytes per row that hold `width` pixels of `pixelFormat`: whole blocks
// of the format's packing unit (v210: ceil(width / 6) * 16). A format not in the
// table needs at least one byte per pixel.
uint64_t MinBytesPerRow(uint32_t pixelFormat, uint32_t width);

// True for the formats whose surfaces hold big-endian 16-bit words while
// images hold them in host order ('b32a', 'b48r', 'b64a'), so that publishing
// an image of one of them swaps the two bytes of every word.
bool SwapsWordsOnPublish(uint32_t pixelFormat);

// Swaps the two bytes of every 16-bit word of [data, data + size); a trailing
// odd byte is left as it is.
void SwapBytePairs(uint8_t* data, size_t size);

}  // namespace mh
