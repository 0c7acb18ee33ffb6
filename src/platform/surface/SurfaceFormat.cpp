/*
 * Answers row-size and byte-order questions about a pixel format by searching one constant table,
 * so supporting another format takes one new row there.
 */
#include "platform/surface/SurfaceFormat.h"

#include <utility>

namespace mh {

namespace {

struct FormatEntry {
  uint32_t code;
  // Divides in MinBytesPerRow, so it must not be 0.
  uint32_t pixelsPerBlock;  // pixels in one packing unit
  uint32_t bytesPerBlock;   // bytes of that unit
  bool swapsOnPublish;
};

constexpr FormatEntry kFormats[] = {
    {PixelFormatCode("2vuy"), 2, 4, false},
    {PixelFormatCode("v210"), 6, 16, false},
    {PixelFormatCode("v216"), 2, 8, false},
    {PixelFormatCode("v308"), 1, 3, false},
    {PixelFormatCode("v408"), 1, 4, false},
    {PixelFormatCode("v410"), 1, 4, false},
    {PixelFormatCode("BGRA"), 1, 4, false},
    {PixelFormatCode("RGBA"), 1, 4, false},
    {32, 1, 4, false},  // ARGB
    {PixelFormatCode("ABGR"), 1, 4, false},
    {24, 1, 3, false},  // RGB
    {PixelFormatCode("24BG"), 1, 3, false},
    {PixelFormatCode("b48r"), 1, 6, true},
    {PixelFormatCode("b64a"), 1, 8, true},
    {PixelFormatCode("b16g"), 1, 2, false},  // big-endian too, but images keep it as delivered
    {PixelFormatCode("b32a"), 1, 4, true},
};

// The first match wins, so a code listed twice would hide its later row; null means the format is
// unknown, which both callers handle.
const FormatEntry* Find(uint32_t code) {
  for (const auto& e : kFormats)
    if (e.code == code) return &e;
  return nullptr;
}

}  // namespace

uint64_t MinBytesPerRow(uint32_t pixelFormat, uint32_t width) {
  const FormatEntry* e = Find(pixelFormat);
  if (!e) return width;
  // Rounds up in 64 bits so that a large width cannot wrap: v210 at width 7 gives (7 + 5) / 6 = 2
  // blocks, 32 bytes.
  const uint64_t blocks = (uint64_t{width} + e->pixelsPerBlock - 1) / e->pixelsPerBlock;
  return blocks * e->bytesPerBlock;
}

bool SwapsWordsOnPublish(uint32_t pixelFormat) {
  const FormatEntry* e = Find(pixelFormat);
  return e && e->swapsOnPublish;
}

void SwapBytePairs(uint8_t* data, size_t size) {
  // Comparing i + 1 rather than size - 1 keeps size 0 from underflowing.
  for (size_t i = 0; i + 1 < size; i += 2) std::swap(data[i], data[i + 1]);
}

}  // namespace mh
