// The four pixel accessors: one dispatch on the type, a few loads or stores.
//
// Every access checks that its unit lies inside the row (offset + unit size
// <= stride), so no coordinate and no hand-set stride can reach outside the
// block. Writers store each component in its own field, masked to the field's
// width: a value outside 0..maxValue keeps its low bits and never spills into
// a neighbouring field.

#include <cstdint>

#include "image/Bytes.h"
#include "image/Image.h"

namespace mh {
namespace {

// Keeps the low eight bits only, so 256 is stored as 0 and -1 as 255; nothing is clamped.
uint8_t B8(int32_t v) { return static_cast<uint8_t>(v); }

// Fields of member k of a packed 10-bit 4:2:2 group: word index and bit shift.
struct PackedMember {
  uint8_t yWord, yShift, cbWord, cbShift, crWord, crShift;
};
// Indexed by x % 6 and used by both reader and writer. Members 2c and 2c + 1 name the same chroma
// fields, which is how a pair shares its chroma. For x = 8 the group starts at byte 16 and the
// member is 2: luma in word 1 at bit 20, Cb in word 1 at bit 10, Cr in word 2 at bit 0.
constexpr PackedMember kPackedMembers[6] = {
    {0, 10, 0, 0, 0, 20}, {1, 0, 0, 0, 0, 20},   {1, 20, 1, 10, 2, 0},
    {2, 10, 1, 10, 2, 0}, {3, 0, 2, 20, 3, 10},  {3, 20, 2, 20, 3, 10},
};

}  // namespace

// Shared by both readers: kRaw selects stored codes over offset-removed values.
template <bool kRaw>
static Pixel ReadPixel(const Image& im, int32_t x, int32_t y) {
  // This default (model None, alpha 255, max 255) is what the caller gets when the image has no
  // rows, the unit does not fit the stride or the type has no case below.
  Pixel p;
  // Tested before the rows pointer, so a coordinate outside the image yields the background with
  // alpha 0 even when no storage exists.
  if (x < 0 || x >= im.width || y < 0 || y >= im.height) {
    p = im.background;
    p.alpha = 0;
    return p;
  }
  if (!im.rows) return p;
  const uint8_t* row = im.rows[y];
  // Offsets are computed in 64 bits: 8 * x would already overflow int32_t at x = 268435456.
  const int64_t xs = x;
  const int64_t stride = im.stride;
  // Null means the whole unit does not fit in the row. Each case assigns the result to u and tests
  // it before loading, so a failed check leaves p at its default.
  auto unit = [&](int64_t offset, int64_t size) -> const uint8_t* {
    return offset + size <= stride ? row + offset : nullptr;
  };
  // Raw reads leave max at its default of 255 whatever the depth; only decoded reads report the
  // layout's maximum. The same holds in the two lambdas below.
  auto grey = [&](uint32_t max, int32_t g, int32_t a) {
    p.model = ColorModel::Grey;
    p.grey = g;
    p.alpha = a;
    if (!kRaw) p.max = max;
  };
  auto rgb = [&](uint32_t max, int32_t r, int32_t g, int32_t b, int32_t a) {
    p.model = ColorModel::RGB;
    p.r = r, p.g = g, p.b = b, p.alpha = a;
    if (!kRaw) p.max = max;
  };
  // yc, cb, cr are codes; a is the stored alpha code or -1 for none.
  auto ycc = [&](int32_t yc, int32_t cb, int32_t cr, int32_t a) {
    // The model follows the image's matrix code, not its colorModel field.
    p.model = YCbCrModelFor(im.matrix);
    if (kRaw) {
      p.y = yc, p.cb = cb, p.cr = cr;
      // Layouts without alpha report the opaque value in the scale of the reader: with an alpha
      // range of 16..235 a raw read gives 235, and a decoded read gives the span, 219.
      p.alpha = a >= 0 ? a : static_cast<int32_t>(im.alphaHigh);
    } else {
      p.max = im.maxValue;
      // The result is signed and not clamped: code 10 with yLow 16 reads as -6, and the decoding
      // writer turns it back into 10.
      p.y = yc - static_cast<int32_t>(im.yLow);
      p.cb = cb - static_cast<int32_t>(im.cbLow);
      p.cr = cr - static_cast<int32_t>(im.crLow);
      p.alpha = a >= 0 ? a - static_cast<int32_t>(im.alphaLow) : static_cast<int32_t>(im.alphaSpan);
    }
  };
  const uint8_t* u;
  switch (im.type) {
    case Grey8:
      if ((u = unit(xs, 1))) grey(255, u[0], 255);
      break;
    case GreyAlpha8:
      if ((u = unit(2 * xs, 2))) grey(255, u[0], u[1]);
      break;
    case Grey10:
      if ((u = unit(2 * xs, 2))) grey(1023, Load16(u) & 0x3FF, 1023);
      break;
    case Grey16:
      if ((u = unit(2 * xs, 2))) grey(65535, Load16(u), 65535);
      break;
    case GreyAlpha16:
      if ((u = unit(4 * xs, 4))) grey(65535, Load16(u), Load16(u + 2));
      break;
    case CbYCrY8:
      // Two pixels share four bytes: Cb, Y0, Cr, Y1. For x = 5 the unit starts at byte 8 and luma
      // is u[3]. The whole pair must fit, even for the last pixel of an odd width.
      if ((u = unit(xs / 2 * 4, 4))) ycc(u[1 + 2 * (x & 1)], u[0], u[2], -1);
      break;
    case CrYCb8:
      if ((u = unit(3 * xs, 3))) ycc(u[1], u[2], u[0], -1);
      break;
    case CbYCrA8:
      if ((u = unit(4 * xs, 4))) ycc(u[1], u[0], u[2], u[3]);
      break;
    case CbYCrY10Packed:
      // The full 16-byte group must lie in the row, even when the width ends partway through it.
      if ((u = unit(xs / 6 * 16, 16))) {
        const PackedMember& m = kPackedMembers[x % 6];
        ycc(Field10(Load32(u + 4 * m.yWord), m.yShift), Field10(Load32(u + 4 * m.cbWord), m.cbShift),
            Field10(Load32(u + 4 * m.crWord), m.crShift), -1);
      }
      break;
    case CbYCr10Packed:
      if ((u = unit(4 * xs, 4))) {
        const uint32_t w = Load32(u);
        ycc(Field10(w, 12), Field10(w, 2), Field10(w, 22), -1);
      }
      break;
    case CbYCrY10:
    case CbYCrY12:
    case CbYCrY14:
    case CbYCrY16:
      // The four depths share one path because each component fills a 16-bit field, loaded without
      // a depth mask. Depth enters only through the image's low codes and maxValue.
      if ((u = unit(xs / 2 * 8, 8))) ycc(Load16(u + 2 + 4 * (x & 1)), Load16(u), Load16(u + 4), -1);
      break;
    case YCbCr10:
    case YCbCr12:
    case YCbCr14:
    case YCbCr16:
      if ((u = unit(6 * xs, 6))) ycc(Load16(u), Load16(u + 2), Load16(u + 4), -1);
      break;
    case BGR8:
      if ((u = unit(3 * xs, 3))) rgb(255, u[2], u[1], u[0], 255);
      break;
    case RGB8:
      if ((u = unit(3 * xs, 3))) rgb(255, u[0], u[1], u[2], 255);
      break;
    case BGRA8:
      if ((u = unit(4 * xs, 4))) rgb(255, u[2], u[1], u[0], u[3]);
      break;
    case ARGB8:
      if ((u = unit(4 * xs, 4))) rgb(255, u[1], u[2], u[3], u[0]);
      break;
    case RGBA8:
      if ((u = unit(4 * xs, 4))) rgb(255, u[0], u[1], u[2], u[3]);
      break;
    case RGB10Packed:
      if ((u = unit(4 * xs, 4))) {
        const uint32_t w = Load32(u);
        rgb(1023, Field10(w, 0), Field10(w, 10), Field10(w, 20), 1023);
      }
      break;
    case RGB16:
      if ((u = unit(6 * xs, 6))) rgb(65535, Load16(u), Load16(u + 2), Load16(u + 4), 65535);
      break;
    case ARGB16:
      if ((u = unit(8 * xs, 8))) rgb(65535, Load16(u + 2), Load16(u + 4), Load16(u + 6), Load16(u));
      break;
    case RGBA16:
      if ((u = unit(8 * xs, 8))) rgb(65535, Load16(u), Load16(u + 2), Load16(u + 4), Load16(u + 6));
      break;
    default:
      break;
  }
  return p;
}

template <bool kRaw>
static void WritePixel(Image& im, int32_t x, int32_t y, const Pixel& p) {
  if (x < 0 || x >= im.width || y < 0 || y >= im.height || !im.rows) return;
  uint8_t* row = im.rows[y];
  const int64_t xs = x;
  const int64_t stride = im.stride;
  auto unit = [&](int64_t offset, int64_t size) -> uint8_t* {
    return offset + size <= stride ? row + offset : nullptr;
  };
  // Codes as stored: the decoding writer adds the low codes back. The sum
  // wraps (unsigned) rather than overflowing; only its low bits are stored.
  auto withLow = [](int32_t v, uint32_t low) {
    return static_cast<int32_t>(static_cast<uint32_t>(v) + (kRaw ? 0 : low));
  };
  // Computed before the dispatch for all layouts; the grey and RGB cases do not use these values.
  const int32_t yc = withLow(p.y, im.yLow);
  const int32_t cb = withLow(p.cb, im.cbLow);
  const int32_t cr = withLow(p.cr, im.crLow);
  uint8_t* u;
  switch (im.type) {
    case Grey8:
      if ((u = unit(xs, 1))) u[0] = B8(p.grey);
      break;
    case GreyAlpha8:
      if ((u = unit(2 * xs, 2))) u[0] = B8(p.grey), u[1] = B8(p.alpha);
      break;
    case Grey10:
      // The mask clears the upper six bits of the field, which the reader ignores.
      if ((u = unit(2 * xs, 2))) Store16(u, p.grey & 0x3FF);
      break;
    case Grey16:
      if ((u = unit(2 * xs, 2))) Store16(u, p.grey);
      break;
    case GreyAlpha16:
      if ((u = unit(4 * xs, 4))) Store16(u, p.grey), Store16(u + 2, p.alpha);
      break;
    case CbYCrY8:
      // Replaces the chroma of the whole pair but only this pixel's luma, so when x = 4 and then x
      // = 5 are written, both end up with the chroma of the second write.
      if ((u = unit(xs / 2 * 4, 4))) {
        u[0] = B8(cb);
        u[1 + 2 * (x & 1)] = B8(yc);
        u[2] = B8(cr);
      }
      break;
    case CrYCb8:
      if ((u = unit(3 * xs, 3))) u[0] = B8(cr), u[1] = B8(yc), u[2] = B8(cb);
      break;
    case CbYCrA8:
      if ((u = unit(4 * xs, 4))) {
        // Handled here and not beside yc, cb and cr because this is the only Y'CbCr layout that
        // stores alpha.
        const int32_t a = withLow(p.alpha, im.alphaLow);
        u[0] = B8(cb), u[1] = B8(yc), u[2] = B8(cr), u[3] = B8(a);
      }
      break;
    case CbYCrY10Packed:
      if ((u = unit(xs / 6 * 16, 16))) {
        const int k = x % 6;
        // The words also hold fields of other members, so the group is loaded, changed and stored
        // back. As with the other 4:2:2 layouts, the chroma written here also applies to the
        // pair's other pixel.
        uint32_t w[4] = {Load32(u), Load32(u + 4), Load32(u + 8), Load32(u + 12)};
        // Member 0 owns all of w0, so its unused top bits are cleared too.
        if (k == 0) w[0] = 0;
        const PackedMember& m = kPackedMembers[k];
        w[m.yWord] = WithField10(w[m.yWord], m.yShift, yc);
        w[m.cbWord] = WithField10(w[m.cbWord], m.cbShift, cb);
        w[m.crWord] = WithField10(w[m.crWord], m.crShift, cr);
        for (int i = 0; i < 4; ++i) Store32(u + 4 * i, w[i]);
      }
      break;
    case CbYCr10Packed:
      if ((u = unit(4 * xs, 4))) {
        // The word is built from scratch, which leaves its two lowest bits zero. The masks keep an
        // oversized code out of the next field.
        Store32(u, ((static_cast<uint32_t>(cb) & 0x3FF) << 2) |
                       ((static_cast<uint32_t>(yc) & 0x3FF) << 12) |
                       ((static_cast<uint32_t>(cr) & 0x3FF) << 22));
      }
      break;
    case CbYCrY10:
    case CbYCrY12:
    case CbYCrY14:
    case CbYCrY16:
      if ((u = unit(xs / 2 * 8, 8))) {
        Store16(u, cb);
        // The luma of pixel x & 1 sits at byte 2 or 6, on either side of Cr at byte 4.
        Store16(u + 2 + 4 * (x & 1), yc);
        Store16(u + 4, cr);
      }
      break;
    case YCbCr10:
    case YCbCr12:
    case YCbCr14:
    case YCbCr16:
      if ((u = unit(6 * xs, 6))) Store16(u, yc), Store16(u + 2, cb), Store16(u + 4, cr);
      break;
    case BGR8:
      if ((u = unit(3 * xs, 3))) u[0] = B8(p.b), u[1] = B8(p.g), u[2] = B8(p.r);
      break;
    case RGB8:
      if ((u = unit(3 * xs, 3))) u[0] = B8(p.r), u[1] = B8(p.g), u[2] = B8(p.b);
      break;
    case BGRA8:
      if ((u = unit(4 * xs, 4))) u[0] = B8(p.b), u[1] = B8(p.g), u[2] = B8(p.r), u[3] = B8(p.alpha);
      break;
    case ARGB8:
      if ((u = unit(4 * xs, 4))) u[0] = B8(p.alpha), u[1] = B8(p.r), u[2] = B8(p.g), u[3] = B8(p.b);
      break;
    case RGBA8:
      if ((u = unit(4 * xs, 4))) u[0] = B8(p.r), u[1] = B8(p.g), u[2] = B8(p.b), u[3] = B8(p.alpha);
      break;
    case RGB10Packed:
      if ((u = unit(4 * xs, 4))) {
        // All three fields belong to this pixel, so no load is needed; the top two bits become
        // zero.
        Store32(u, (static_cast<uint32_t>(p.r) & 0x3FF) | ((static_cast<uint32_t>(p.g) & 0x3FF) << 10) |
                       ((static_cast<uint32_t>(p.b) & 0x3FF) << 20));
      }
      break;
    case RGB16:
      if ((u = unit(6 * xs, 6))) Store16(u, p.r), Store16(u + 2, p.g), Store16(u + 4, p.b);
      break;
    case ARGB16:
      if ((u = unit(8 * xs, 8))) {
        Store16(u, p.alpha), Store16(u + 2, p.r), Store16(u + 4, p.g), Store16(u + 6, p.b);
      }
      break;
    case RGBA16:
      if ((u = unit(8 * xs, 8))) {
        Store16(u, p.r), Store16(u + 2, p.g), Store16(u + 4, p.b), Store16(u + 6, p.alpha);
      }
      break;
    default:
      break;
  }
}

// Readers and writers must be paired. GetPixel and SetPixel work on values with the low code
// removed, the raw pair on stored codes. Mixing them shifts Y'CbCr data: a raw luma of 16 passed
// to SetPixel with yLow 16 is stored as 32.
Pixel Image::GetPixel(int32_t x, int32_t y) const { return ReadPixel<false>(*this, x, y); }
Pixel Image::GetRawPixel(int32_t x, int32_t y) const { return ReadPixel<true>(*this, x, y); }
void Image::SetPixel(int32_t x, int32_t y, const Pixel& p) { WritePixel<false>(*this, x, y, p); }
void Image::SetRawPixel(int32_t x, int32_t y, const Pixel& p) { WritePixel<true>(*this, x, y, p); }

}  // namespace mh
