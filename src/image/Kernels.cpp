/*
 * Converts Y'CbCr images between chroma shared by pixel pairs and chroma per pixel, and maps codes
 * from one set of ranges to another. The 8/16-bit kernels run a common prologue that readies the
 * destination, then work on row bytes directly, with no check per access. Their upsamplers pass
 * over each row twice: first copying a pair's chroma to both pixels, then blending it on the odd
 * ones. The packed 10-bit upsampler and the range mapping go through the image's pixel accessors
 * instead, which drop writes outside the destination.
 */
#include "image/Kernels.h"

#include <algorithm>
#include <cmath>

#include "image/Bytes.h"
#include "image/Numeric.h"
#include "image/RangeMap.h"

namespace mh {
namespace {

// Bytes a row of `w` pixels occupies in the image's layout.
int64_t RowBytesNeeded(const Image& im, int32_t w) {
  // Counts every started group of six as 16 bytes: a width of 7 needs two groups, 32 bytes.
  // Widening before the addition keeps w + 5 from overflowing.
  if (im.type == CbYCrY10Packed) return (static_cast<int64_t>(w) + 5) / 6 * 16;
  return im.StrideFor(w);
}

// An image larger than w by h also passes. The kernels index rows without further checks, so this
// test is what keeps them inside the stride.
bool RowsHold(const Image& im, int32_t w, int32_t h) {
  return im.rows && im.width >= w && im.height >= h && im.stride >= RowBytesNeeded(im, w);
}

// Type and maxValue stay the destination's own, so copied ranges only make sense when both layouts
// have the same depth. alphaSpan is recomputed to stay in step with the two alpha codes.
void TakeDescription(const Image& src, Image& dst) {
  dst.matrix = src.matrix;
  dst.colorModel = src.colorModel;
  dst.yLow = src.yLow, dst.yHigh = src.yHigh;
  dst.cbLow = src.cbLow, dst.cbHigh = src.cbHigh;
  dst.crLow = src.crLow, dst.crHigh = src.crHigh;
  dst.alphaLow = src.alphaLow, dst.alphaHigh = src.alphaHigh;
  dst.alphaSpan = dst.alphaHigh - dst.alphaLow;
}

// Prologue of the 8/16-bit kernels. False when neither image can be walked.
bool Prologue(const Image& src, Image& dst) {
  // The source is tested first, so one that cannot be walked leaves the destination untouched.
  if (!RowsHold(src, src.width, src.height)) return false;
  if (dst.width != src.width || dst.height != src.height || !RowsHold(dst, src.width, src.height)) {
    if (!dst.Allocate(src.width, src.height, dst.StrideFor(src.width))) return false;
    // A successful allocation is not taken as proof that the rows are long enough; they are
    // measured again before any kernel writes.
    if (!RowsHold(dst, src.width, src.height)) return false;
  }
  TakeDescription(src, dst);
  return true;
}

// Midpoint of the Cb range, used for Cr as well: 16..240 gives (224 >> 1) + 16 = 128.
float NeutralOf(const Image& src) {
  return static_cast<float>(((src.cbHigh - src.cbLow) >> 1) + src.cbLow);
}

}  // namespace

int32_t RoundTowardNeutral(int32_t a, int32_t b, float neutral) {
  const float m = static_cast<float>((static_cast<double>(a) + b) * 0.5);
  return static_cast<int32_t>(neutral > m ? std::ceil(m) : std::floor(m));
}

void UpsampleChroma8(const Image& src, Image& dst) {
  if (!Prologue(src, dst)) return;
  const float neutral = NeutralOf(src);
  const int32_t w = src.width;
  const bool crYCb = dst.type == CrYCb8;
  const int bpp = crYCb ? 3 : 4;
  const uint8_t alpha = static_cast<uint8_t>(src.alphaHigh);
  // Chroma byte offsets inside one destination pixel.
  const int cbAt = crYCb ? 2 : 0, crAt = crYCb ? 0 : 2;
  for (int32_t y = 0; y < src.height; ++y) {
    const uint8_t* s = src.rows[y];
    uint8_t* d = dst.rows[y];
    auto put = [&](int32_t x, uint8_t luma, uint8_t cb, uint8_t cr) {
      uint8_t* o = d + static_cast<int64_t>(x) * bpp;
      o[cbAt] = cb, o[1] = luma, o[crAt] = cr;
      if (!crYCb) o[3] = alpha;
    };
    int32_t x = 0;
    // First pass: both pixels of a pair receive its chroma unchanged. The shifts rely on Load32
    // placing the first byte in the low bits, matching the byte reads of the tail below.
    for (; x + 1 < w; x += 2) {
      const uint32_t word = Load32(s + x / 2 * 4);
      const uint8_t cb = word & 0xFF, y0 = (word >> 8) & 0xFF, cr = (word >> 16) & 0xFF, y1 = word >> 24;
      put(x, y0, cb, cr);
      put(x + 1, y1, cb, cr);
    }
    // An odd width ends in a pair of which only the first luma is used.
    if (x < w) {
      const uint8_t* pair = s + x / 2 * 4;
      put(x, pair[1], pair[0], pair[2]);
    }
    // Second pass: an odd pixel takes the mean of its even neighbours. Only odd pixels are
    // rewritten, so both inputs still hold the original chroma. The last pixel of an even width
    // has no right neighbour and keeps its copy: with w = 4 only pixel 1 is blended.
    for (int32_t xi = 1; xi < w - 1; xi += 2) {
      uint8_t* o = d + static_cast<int64_t>(xi) * bpp;
      const uint8_t* l = o - bpp;
      const uint8_t* r = o + bpp;
      o[cbAt] = static_cast<uint8_t>(RoundTowardNeutral(l[cbAt], r[cbAt], neutral));
      o[crAt] = static_cast<uint8_t>(RoundTowardNeutral(l[crAt], r[crAt], neutral));
    }
  }
}

void UpsampleChroma16(const Image& src, Image& dst) {
  if (!Prologue(src, dst)) return;
  const float neutral = NeutralOf(src);
  const int32_t w = src.width;
  for (int32_t y = 0; y < src.height; ++y) {
    const uint8_t* s = src.rows[y];
    uint8_t* d = dst.rows[y];
    auto put = [&](int32_t x, uint32_t luma, uint32_t cb, uint32_t cr) {
      uint8_t* o = d + static_cast<int64_t>(x) * 6;
      Store16(o, luma), Store16(o + 2, cb), Store16(o + 4, cr);
    };
    int32_t x = 0;
    for (; x + 1 < w; x += 2) {
      const uint8_t* pair = s + static_cast<int64_t>(x) / 2 * 8;
      const uint32_t cbY0 = Load32(pair), crY1 = Load32(pair + 4);
      put(x, cbY0 >> 16, cbY0 & 0xFFFF, crY1 & 0xFFFF);
      put(x + 1, crY1 >> 16, cbY0 & 0xFFFF, crY1 & 0xFFFF);
    }
    if (x < w) {
      const uint8_t* pair = s + static_cast<int64_t>(x) / 2 * 8;
      put(x, Load16(pair + 2), Load16(pair), Load16(pair + 4));
    }
    for (int32_t xi = 1; xi < w - 1; xi += 2) {
      uint8_t* o = d + static_cast<int64_t>(xi) * 6;
      // Pixels are six bytes, Y, Cb, Cr, so o - 4 and o + 8 are the Cb of the left and right
      // neighbours; the next line reads their Cr.
      Store16(o + 2, RoundTowardNeutral(Load16(o - 4), Load16(o + 8), neutral));
      Store16(o + 4, RoundTowardNeutral(Load16(o - 2), Load16(o + 10), neutral));
    }
  }
}

void UpsampleChroma10Packed(const Image& src, Image& dst) {
  const int32_t w = src.width;
  // No prologue here: the destination is neither resized nor given the source's ranges. SetPixel
  // adds the destination's own low codes, so differing ranges are shifted but not scaled.
  if (!RowsHold(src, w, src.height)) return;
  const int32_t yLow = static_cast<int32_t>(src.yLow);
  const double cbLow = src.cbLow, crLow = src.crLow;
  const int32_t cbLowI = static_cast<int32_t>(src.cbLow), crLowI = static_cast<int32_t>(src.crLow);
  // Removes the low code before truncating toward zero, unlike the rounding toward neutral
  // elsewhere: codes 512 and 515 with low 64 give 449.5, stored as 449.
  auto mean = [](uint32_t a, uint32_t b, double low) {
    return TruncToInt32((static_cast<double>(a) + b) * 0.5 - low);
  };
  Pixel p;
  p.alpha = static_cast<int32_t>(dst.maxValue);
  for (int32_t row = 0; row < src.height; ++row) {
    const uint8_t* s = src.rows[row];
    const int32_t groups = (w + 5) / 6;
    for (int32_t g = 0; g < groups; ++g) {
      const int32_t x0 = g * 6;
      const int32_t n = std::min(6, w - x0);  // members present in this group
      const uint8_t* u = s + static_cast<int64_t>(g) * 16;
      const uint32_t w0 = Load32(u), w1 = Load32(u + 4), w2 = Load32(u + 8), w3 = Load32(u + 12);
      const uint32_t luma[6] = {Field10(w0, 10), Field10(w1, 0), Field10(w1, 20),
                                Field10(w2, 10), Field10(w3, 0), Field10(w3, 20)};
      const uint32_t cb[3] = {Field10(w0, 0), Field10(w1, 10), Field10(w2, 20)};
      const uint32_t cr[3] = {Field10(w0, 20), Field10(w2, 0), Field10(w3, 10)};
      for (int32_t k = 0; k < n; ++k) {
        p.y = static_cast<int32_t>(luma[k]) - yLow;
        const int32_t c = k / 2;
        bool interpolate = false;
        uint32_t nextCb = 0, nextCr = 0;
        // Even members sit on their chroma sample and use it directly; only odd ones are blended.
        if (k & 1) {
          if (k < 5) {
            // Right neighbour chroma c + 1 exists only if pixel 2c + 2 does.
            interpolate = k + 1 < n;
            nextCb = cb[c + 1], nextCr = cr[c + 1];
          } else if (x0 + 6 < w) {
            const uint8_t* next = u + 16;
            const uint32_t nw0 = Load32(next);
            interpolate = true;
            nextCb = Field10(nw0, 0), nextCr = Field10(nw0, 20);
          }
        }
        if (interpolate) {
          p.cb = mean(cb[c], nextCb, cbLow);
          p.cr = mean(cr[c], nextCr, crLow);
        } else {
          p.cb = static_cast<int32_t>(cb[c]) - cbLowI;
          p.cr = static_cast<int32_t>(cr[c]) - crLowI;
        }
        dst.SetPixel(x0 + k, row, p);
      }
    }
  }
}

void DownsampleChroma8(const Image& src, Image& dst) {
  if (!Prologue(src, dst)) return;
  const float neutral = NeutralOf(src);
  const int32_t w = src.width;
  const bool crYCb = src.type == CrYCb8;
  const int bpp = crYCb ? 3 : 4;
  const int cbAt = crYCb ? 2 : 0, crAt = crYCb ? 0 : 2;
  for (int32_t y = 0; y < src.height; ++y) {
    const uint8_t* s = src.rows[y];
    uint8_t* d = dst.rows[y];
    for (int32_t x = 0; x < w; x += 2) {
      const uint8_t* a = s + static_cast<int64_t>(x) * bpp;
      // Defaults for a last pixel without a partner: its chroma goes in unaveraged and its luma
      // fills both slots, so the pair is complete.
      uint32_t cb = a[cbAt], cr = a[crAt], y0 = a[1], y1 = a[1];
      if (x + 1 < w) {
        const uint8_t* b = a + bpp;
        // Averaging does not undo the upsampling: pairs with Cb 100 and 110 upsample to 100, 105,
        // 110, and the first two average 102.5, giving 103 with neutral 128.
        cb = RoundTowardNeutral(a[cbAt], b[cbAt], neutral);
        cr = RoundTowardNeutral(a[crAt], b[crAt], neutral);
        y1 = b[1];
      }
      Store32(d + static_cast<int64_t>(x) / 2 * 4, (cb & 0xFF) | (y0 << 8) | ((cr & 0xFF) << 16) | (y1 << 24));
    }
  }
}

void DownsampleChroma16(const Image& src, Image& dst) {
  if (!Prologue(src, dst)) return;
  const float neutral = NeutralOf(src);
  const int32_t w = src.width;
  for (int32_t y = 0; y < src.height; ++y) {
    const uint8_t* s = src.rows[y];
    uint8_t* d = dst.rows[y];
    for (int32_t x = 0; x < w; x += 2) {
      const uint8_t* a = s + static_cast<int64_t>(x) * 6;
      uint32_t y0 = Load16(a), cb = Load16(a + 2), cr = Load16(a + 4), y1 = y0;
      if (x + 1 < w) {
        const uint8_t* b = a + 6;
        cb = RoundTowardNeutral(cb, Load16(b + 2), neutral);
        cr = RoundTowardNeutral(cr, Load16(b + 4), neutral);
        y1 = Load16(b);
      }
      uint8_t* o = d + static_cast<int64_t>(x) / 2 * 8;
      // Each 32-bit store writes a chroma code in its low half and a luma in its high half, the
      // order UpsampleChroma16 loads.
      Store32(o, (cb & 0xFFFF) | (y0 << 16));
      Store32(o + 4, (cr & 0xFFFF) | (y1 << 16));
    }
  }
}

void RemapRanges(const Image& src, Image& dst) {
  // Each map takes and returns stored codes, low code included, which is why the loop uses the raw
  // accessors on both sides.
  const ChannelMap mapY(src.yLow, src.yHigh, dst.yLow, dst.yHigh, dst.maxValue);
  const ChannelMap mapCb(src.cbLow, src.cbHigh, dst.cbLow, dst.cbHigh, dst.maxValue);
  const ChannelMap mapCr(src.crLow, src.crHigh, dst.crLow, dst.crHigh, dst.maxValue);
  const ChannelMap mapA(src.alphaLow, src.alphaHigh, dst.alphaLow, dst.alphaHigh, dst.maxValue);
  for (int32_t y = 0; y < src.height; ++y) {
    for (int32_t x = 0; x < src.width; ++x) {
      Pixel p = src.GetRawPixel(x, y);
      p.y = mapY(p.y);
      p.cb = mapCb(p.cb);
      p.cr = mapCr(p.cr);
      p.alpha = mapA(p.alpha);
      // With half-width chroma and separate storage, both pixels of a pair carry the same mapped
      // chroma, so the second write repeats the first.
      dst.SetRawPixel(x, y, p);
    }
  }
}

}  // namespace mh
