// The conversion engine: ConvertTo's dispatch, the conversions whose source
// is RGB or grey or whose destination is grey, and the Y'CbCr source pipeline.

#include <algorithm>
#include <cmath>
#include <utility>

#include "image/Image.h"
#include "image/Kernels.h"
#include "image/Numeric.h"
#include "image/RangeMap.h"

namespace mh {
namespace {

// kr, kg and kb weigh red, green and blue into luma and add up to 1, which gives equal R, G and B
// zero chroma. dr and db are 2 * (1 - kr) and 2 * (1 - kb), for example 2 * (1 - 0.299) = 1.402,
// so that dividing R - Y and B - Y by them brings chroma into -0.5..0.5. A new set of coefficients
// has to keep both relations.
struct MatrixCoefficients {
  double kr, kg, kb, dr, db;
};
constexpr MatrixCoefficients kBt601{0.299, 0.587, 0.114, 1.402, 1.772};
constexpr MatrixCoefficients kBt709{0.2126, 0.7152, 0.0722, 1.5748, 1.8556};
constexpr MatrixCoefficients kSmpte240M{0.212, 0.701, 0.087, 1.576, 1.826};

// Treats every value other than 601 and 240M, MatrixNone included, as 709. An unset matrix and 709
// therefore compare as equal, and no re-encoding is run between them.
int32_t EffectiveMatrix(int32_t m) { return (m == Matrix601 || m == Matrix240M) ? m : Matrix709; }

const MatrixCoefficients& CoefficientsOf(int32_t m) {
  switch (EffectiveMatrix(m)) {
    case Matrix601: return kBt601;
    case Matrix240M: return kSmpte240M;
    default: return kBt709;
  }
}

// Spans count the code steps between a channel's limits: 16..235 has 219 and 16..240 has 224. The
// high limit must not lie below the low one, because the unsigned subtraction would wrap.
uint32_t YSpan(const Image& im) { return im.yHigh - im.yLow; }
uint32_t CbSpan(const Image& im) { return im.cbHigh - im.cbLow; }
uint32_t CrSpan(const Image& im) { return im.crHigh - im.crLow; }

// The comparison runs in 64 bits, so a value beyond the 32-bit range is limited before it is
// narrowed.
int32_t Clamp(int64_t v, uint32_t top) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, 0, top));
}
int32_t FloorClamp(double v, uint32_t top) { return Clamp(TruncToInt64(std::floor(v)), top); }

// Equal spans are not enough, all eight limits must agree: 0..219 and 16..235 both span 219 but
// store black as different codes.
bool SameRanges(const Image& a, const Image& b) {
  return a.yLow == b.yLow && a.yHigh == b.yHigh && a.cbLow == b.cbLow && a.cbHigh == b.cbHigh &&
         a.crLow == b.crLow && a.crHigh == b.crHigh && a.alphaLow == b.alphaLow &&
         a.alphaHigh == b.alphaHigh;
}

struct Rgb {
  double r, g, b;
};
struct Ycc {
  double y, cb, cr;  // luma 0..1, chroma -0.5..0.5
};

// Red and blue follow directly from their chroma differences; green is what remains of luma once
// the weighted red and blue are taken out, divided by kg. The results can lie outside 0..1 for
// codes that describe no real colour, so limiting them is left to the callers.
Rgb Inverse(const Ycc& v, const MatrixCoefficients& m) {
  const double r = v.cr * m.dr + v.y;
  const double t = r * (-m.kr) + v.y;
  const double b = v.cb * m.db + v.y;
  const double g = (b * (-m.kb) + t) / m.kg;
  return {r, g, b};
}

// Luma has to be computed first, since both chroma values are scaled distances from it. Components
// are expected in 0..1.
Ycc Forward(const Rgb& c, const MatrixCoefficients& m) {
  const double y = (m.kg * c.g + m.kr * c.r) + m.kb * c.b;
  return {y, (c.b - y) / m.db, (c.r - y) / m.dr};
}

// Step 9: one RGB source pixel as offset-removed destination codes.
Pixel RgbToYccPixel(const Pixel& in, double sMax, const MatrixCoefficients& m, const Image& dst,
                    double fA) {
  const uint32_t ySpan = YSpan(dst), cbSpan = CbSpan(dst), crSpan = CrSpan(dst);
  // Dividing by the source maximum makes the result independent of bit depth, so one set of
  // coefficients serves every RGB source.
  const Ycc v = Forward({in.r / sMax, in.g / sMax, in.b / sMax}, m);
  Pixel out;
  // A grey of 128 out of 255 is 0.502; with a luma span of 219 that is 109.9, plus 0.5 gives
  // 110.4, and code 110 is kept. The low limit is not added here because SetPixel takes codes
  // measured from it.
  out.y = FloorClamp(v.y * ySpan + 0.5, ySpan);
  // Chroma is signed around zero, so half the span moves it to the middle of the code range: zero
  // chroma with a span of 224 gives 112.5 and is floored to 112.
  out.cr = FloorClamp((v.cr * crSpan + 0.5) + crSpan * 0.5, crSpan);
  out.cb = FloorClamp((v.cb * cbSpan + 0.5) + cbSpan * 0.5, cbSpan);
  // Alpha is only scaled between the two ranges and truncated, without the half step that the
  // colour channels get.
  out.alpha = Clamp(TruncToInt64(in.alpha * fA), dst.alphaSpan);
  return out;
}

// Works in the destination's own ranges and matrix, so those must be set before the call. Layouts
// with full chroma take each pixel as it comes; the others are handled in horizontal pairs that
// end up with one common chroma value.
void RgbToYCbCr(const Image& src, Image& dst) {
  const MatrixCoefficients& m = CoefficientsOf(dst.matrix);
  const double sMax = src.maxValue;
  const double fA = static_cast<float>(dst.alphaSpan) / static_cast<float>(src.maxValue);
  if (dst.halfWidthChroma == 0) {
    for (int32_t y = 0; y < dst.height; ++y) {
      for (int32_t x = 0; x < dst.width; ++x) {
        dst.SetPixel(x, y, RgbToYccPixel(src.GetPixel(x, y), sMax, m, dst, fA));
      }
    }
    return;
  }
  // SetType gives Cb and Cr the same limits, so half the Cb span serves as the neutral point for
  // both channels.
  const float half = static_cast<float>(CbSpan(dst) >> 1);
  for (int32_t y = 0; y < dst.height; ++y) {
    for (int32_t x = 0; x < dst.width; x += 2) {
      Pixel p0 = RgbToYccPixel(src.GetPixel(x, y), sMax, m, dst, fA);
      // An odd width leaves the last pixel without a partner, and it keeps its own chroma.
      if (x + 1 < dst.width) {
        Pixel p1 = RgbToYccPixel(src.GetPixel(x + 1, y), sMax, m, dst, fA);
        const int32_t cb = RoundTowardNeutral(p0.cb, p1.cb, half);
        const int32_t cr = RoundTowardNeutral(p0.cr, p1.cr, half);
        // Both pixels carry the merged chroma because they address the same stored sample: with
        // differing values, the second SetPixel would replace what the first one wrote.
        p0.cb = p1.cb = cb;
        p0.cr = p1.cr = cr;
        dst.SetPixel(x, y, p0);
        dst.SetPixel(x + 1, y, p1);
      } else {
        dst.SetPixel(x, y, p0);
      }
    }
  }
}

// With equal maxima the stored codes are only moved into the other layout, without any arithmetic;
// otherwise each pixel is rescaled to the destination's maximum.
void RgbToRgb(const Image& src, Image& dst) {
  const bool sameMax = src.maxValue == dst.maxValue;
  for (int32_t y = 0; y < dst.height; ++y) {
    for (int32_t x = 0; x < dst.width; ++x) {
      if (sameMax) {
        dst.SetRawPixel(x, y, src.GetRawPixel(x, y));
      } else {
        dst.SetPixel(x, y, src.GetPixel(x, y).Rescale(dst.maxValue));
      }
    }
  }
}

// Grey results of the scaled path are clamped to the destination's code
// range; footroom and headroom luma would otherwise wrap in the stored field.
void YCbCrToGrey(const Image& src, Image& dst) {
  // Stored codes can be taken over unchanged only when luma and alpha agree in both offset and
  // span. Chroma limits do not matter, since grey drops chroma.
  const bool raw = YSpan(src) == YSpan(dst) && src.yLow == dst.yLow &&
                   src.alphaSpan == dst.alphaSpan && src.alphaLow == dst.alphaLow;
  const float fY = static_cast<float>(YSpan(dst)) / static_cast<float>(YSpan(src));
  const float fA = static_cast<float>(dst.alphaSpan) / static_cast<float>(src.alphaSpan);
  for (int32_t y = 0; y < dst.height; ++y) {
    for (int32_t x = 0; x < dst.width; ++x) {
      Pixel out;
      out.model = ColorModel::Grey;
      if (raw) {
        const Pixel p = src.GetRawPixel(x, y);
        out.grey = p.y;
        out.alpha = p.alpha;
        dst.SetRawPixel(x, y, out);
      } else {
        const Pixel p = src.GetPixel(x, y);
        // Luma 110 of a 219-step source becomes 110 * 255 / 219 = 128.08, thus 128, in a 255-step
        // destination.
        out.grey = Clamp(TruncToInt32(static_cast<float>(p.y) * fY), dst.maxValue);
        out.alpha = Clamp(TruncToInt32(static_cast<float>(p.alpha) * fA), dst.maxValue);
        dst.SetPixel(x, y, out);
      }
    }
  }
}

// Serves RGB, grey and undefined sources; ConvertTo sends Y'CbCr sources to YCbCrToGrey before it
// gets here.
void ToGreyDestination(const Image& src, Image& dst) {
  const bool sameMax = src.maxValue == dst.maxValue;
  const uint32_t span = YSpan(src);
  for (int32_t y = 0; y < dst.height; ++y) {
    for (int32_t x = 0; x < dst.width; ++x) {
      Pixel p = src.GetPixel(x, y).ToGrey(span);
      if (!sameMax) p.Rescale(dst.maxValue);
      dst.SetPixel(x, y, p);
    }
  }
}

// Copies the grey code into all three colours. The loops run over the source's size, so the
// destination is expected to have the same geometry.
void GreyToRgb(const Image& src, Image& dst) {
  const bool sameMax = src.maxValue == dst.maxValue;
  for (int32_t y = 0; y < src.height; ++y) {
    for (int32_t x = 0; x < src.width; ++x) {
      const Pixel g = sameMax ? src.GetRawPixel(x, y) : src.GetPixel(x, y);
      Pixel p;
      p.model = ColorModel::RGB;
      p.r = p.g = p.b = g.grey;
      p.alpha = g.alpha;
      if (sameMax) {
        dst.SetRawPixel(x, y, p);
      } else {
        // The codes still count up to the source's maximum, so the pixel is labelled with that
        // scale before Rescale moves it to the destination's.
        p.max = src.maxValue;
        dst.SetPixel(x, y, p.Rescale(dst.maxValue));
      }
    }
  }
}

void GreyToYCbCr(const Image& src, Image& dst) {
  // Neutral chroma is measured from the low limit, as SetPixel expects: limits 16..240 give 112
  // here, which stands for the stored code 128.
  const int32_t cbNeutral = TruncToInt32(CbSpan(dst) * 0.5);
  const int32_t crNeutral = TruncToInt32(CrSpan(dst) * 0.5);
  const bool direct = YSpan(src) == YSpan(dst) && src.yLow == 0 && dst.yLow == 0 &&
                      src.alphaSpan == dst.alphaSpan && src.alphaLow == 0 && dst.alphaLow == 0;
  const float fY = static_cast<float>(YSpan(dst)) / static_cast<float>(YSpan(src));
  const float fA = static_cast<float>(dst.alphaSpan) / static_cast<float>(src.alphaSpan);
  for (int32_t y = 0; y < dst.height; ++y) {
    for (int32_t x = 0; x < dst.width; ++x) {
      const Pixel g = src.GetPixel(x, y);
      Pixel p;
      p.cb = cbNeutral;
      p.cr = crNeutral;
      if (direct) {
        p.y = g.grey;
        p.alpha = g.alpha;
      } else {
        // The product is truncated, not rounded: grey 128 with a source span of 255 and a
        // destination span of 219 gives 109.9 and is stored as 109 above the low limit.
        p.y = TruncToInt32(static_cast<float>(g.grey) * fY);
        p.alpha = TruncToInt32(static_cast<float>(g.alpha) * fA);
      }
      dst.SetPixel(x, y, p);
    }
  }
}

// An undefined source carries no colour: the destination is filled with its
// own opaque black (neutral chroma for Y'CbCr), matching the black opaque
// grey that the grey path gives for such a source.
void FillOpaqueBlack(Image& dst) {
  Pixel p;
  if (IsYCbCr(dst.type)) {
    p.cb = static_cast<int32_t>(CbSpan(dst) / 2);
    p.cr = static_cast<int32_t>(CrSpan(dst) / 2);
    // Opaque means the alpha span here, because Y'CbCr alpha is measured from its low limit,
    // whereas the other families take the full channel maximum.
    p.alpha = static_cast<int32_t>(dst.alphaSpan);
  } else {
    p.alpha = static_cast<int32_t>(dst.maxValue);
  }
  for (int32_t y = 0; y < dst.height; ++y) {
    for (int32_t x = 0; x < dst.width; ++x) dst.SetPixel(x, y, p);
  }
}

// ---- Y'CbCr source pipeline ----

struct Ranges {
  // A snapshot of the eight limits, needed because CopyFrom and RemapInPlace overwrite the ones in
  // the image.
  uint32_t yLow, yHigh, cbLow, cbHigh, crLow, crHigh, alphaLow, alphaHigh;
  static Ranges Of(const Image& im) {
    return {im.yLow, im.yHigh, im.cbLow, im.cbHigh, im.crLow, im.crHigh, im.alphaLow, im.alphaHigh};
  }
};

// Sizes `inter` as `type` with the source's geometry and description.
bool PrepareIntermediate(const Image& src, PixelType type, Image& inter) {
  // Resize has to come first: it may call SetType, which would replace the copied limits and
  // matrix with the type's defaults.
  if (!inter.Resize(src.width, src.height, type)) return false;
  inter.matrix = src.matrix;
  inter.colorModel = src.colorModel;
  inter.yLow = src.yLow, inter.yHigh = src.yHigh;
  inter.cbLow = src.cbLow, inter.cbHigh = src.cbHigh;
  inter.crLow = src.crLow, inter.crHigh = src.crHigh;
  inter.alphaLow = src.alphaLow, inter.alphaHigh = src.alphaHigh;
  // The span is stored separately from its limits and has to follow them, since the alpha scaling
  // reads the span.
  inter.alphaSpan = inter.alphaHigh - inter.alphaLow;
  return true;
}

// 4:2:2 -> 4:4:4 kernel of a source layout and its native output layout.
using Kernel = void (*)(const Image&, Image&);
// Pairs a kernel with the layout it produces. A null kernel means that the source type has no
// route; alsoOutput names a second layout the same kernel can write, with Undefined standing for
// none.
struct Route {
  Kernel kernel = nullptr;
  PixelType output = Undefined;  // the layout the intermediate takes
  PixelType alsoOutput = Undefined;
};

Route UpsampleRoute(PixelType t) {
  if (t == CbYCrY8) return {UpsampleChroma8, CbYCrA8, CrYCb8};
  if (t == CbYCrY10Packed) return {UpsampleChroma10Packed, YCbCr10, Undefined};
  if (t >= CbYCrY10 && t <= CbYCrY16) {
    // The shift by a fixed distance keeps the bit depth, with CbYCrY10 leading to YCbCr10. It
    // relies on both enum families listing their depths in the same order.
    return {UpsampleChroma16, static_cast<PixelType>(t + (YCbCr10 - CbYCrY10)), Undefined};
  }
  return {};
}

// Runs the other way, from full to half-width chroma, and takes the same enum distance off instead
// of adding it.
Route DownsampleRoute(PixelType t) {
  if (t == CbYCrA8 || t == CrYCb8) return {DownsampleChroma8, CbYCrY8, Undefined};
  if (t >= YCbCr10 && t <= YCbCr16) {
    return {DownsampleChroma16, static_cast<PixelType>(t - (YCbCr10 - CbYCrY10)), Undefined};
  }
  return {};
}

// Half-width chroma is first upsampled into a temporary image when a kernel exists for the layout,
// so each pixel gets its own chroma; otherwise the source is read directly. Ranges are read from
// whichever image supplies the pixels, the matrix from the source. If the temporary image cannot
// be allocated, dst is left untouched.
void YCbCrToRgb(const Image& src, Image& dst) {
  Image inter;  // released on return
  const Image* p = &src;
  if (src.halfWidthChroma == 1) {
    const Route route = UpsampleRoute(src.type);
    if (route.kernel) {
      if (!PrepareIntermediate(src, route.output, inter)) return;
      route.kernel(src, inter);
      p = &inter;
    }
  }
  const Image& P = *p;
  const MatrixCoefficients& m = CoefficientsOf(src.matrix);
  const double fA = static_cast<float>(dst.alphaSpan) / static_cast<float>(P.alphaSpan);
  const double dMax = dst.maxValue;
  // The centre keeps its fraction, so a span of 255 is centred on 127.5.
  const double cbCentre = CbSpan(P) * 0.5, crCentre = CrSpan(P) * 0.5;
  for (int32_t y = 0; y < dst.height; ++y) {
    for (int32_t x = 0; x < dst.width; ++x) {
      const Pixel in = P.GetPixel(x, y);
      const Rgb c = Inverse({static_cast<double>(in.y) / YSpan(P), (in.cb - cbCentre) / CbSpan(P),
                             (in.cr - crCentre) / CrSpan(P)},
                            m);
      Pixel out;
      // Inverse may return values below 0 or above 1, which the clamp turns into the nearest end
      // of the channel. Luma 110 of 219 with chroma 112 of 224 gives 0.502 in all three colours,
      // and 0.502 * 255 is truncated to 128.
      out.r = Clamp(TruncToInt64(c.r * dMax), dst.maxValue);
      out.g = Clamp(TruncToInt64(c.g * dMax), dst.maxValue);
      out.b = Clamp(TruncToInt64(c.b * dMax), dst.maxValue);
      // Alpha is clamped to the channel like the colours: a stored alpha above
      // the maximum would wrap in its field.
      out.alpha = Clamp(TruncToInt64(in.alpha * fA), dst.maxValue);
      dst.SetPixel(x, y, out);
    }
  }
}

// Maps every stored code of `im` from its current ranges onto `want`, in place,
// then takes `want` as its ranges. A 4:2:2 pair's shared chroma is mapped once.
void RemapInPlace(Image& im, const Ranges& want) {
  // The four maps are built before the loop from the old limits, which therefore must stay in the
  // image until the last pixel is done.
  const ChannelMap mapY(im.yLow, im.yHigh, want.yLow, want.yHigh, im.maxValue);
  const ChannelMap mapCb(im.cbLow, im.cbHigh, want.cbLow, want.cbHigh, im.maxValue);
  const ChannelMap mapCr(im.crLow, im.crHigh, want.crLow, want.crHigh, im.maxValue);
  const ChannelMap mapA(im.alphaLow, im.alphaHigh, want.alphaLow, want.alphaHigh, im.maxValue);
  const int32_t step = im.halfWidthChroma == 1 ? 2 : 1;
  for (int32_t y = 0; y < im.height; ++y) {
    for (int32_t x = 0; x < im.width; x += step) {
      Pixel p0 = im.GetRawPixel(x, y);
      p0.cb = mapCb(p0.cb);
      p0.cr = mapCr(p0.cr);
      p0.alpha = mapA(p0.alpha);
      if (step == 2 && x + 1 < im.width) {
        Pixel p1 = im.GetRawPixel(x + 1, y);
        p1.y = mapY(p1.y);
        // The second pixel takes the chroma already mapped for the first. Mapping it separately
        // after the first write would apply the map twice to the shared sample.
        p1.cb = p0.cb, p1.cr = p0.cr, p1.alpha = p0.alpha;
        p0.y = mapY(p0.y);
        im.SetRawPixel(x, y, p0);
        im.SetRawPixel(x + 1, y, p1);
      } else {
        p0.y = mapY(p0.y);
        im.SetRawPixel(x, y, p0);
      }
    }
  }
  im.yLow = want.yLow, im.yHigh = want.yHigh;
  im.cbLow = want.cbLow, im.cbHigh = want.cbHigh;
  im.crLow = want.crLow, im.crHigh = want.crHigh;
  im.alphaLow = want.alphaLow, im.alphaHigh = want.alphaHigh;
  im.alphaSpan = want.alphaHigh - want.alphaLow;
  // The background's neutral chroma and alpha derive from the limits and alphaSpan, so it is
  // rebuilt once they are final.
  im.ResetBackground();
}

// Re-encodes every pixel of `im` from matrix `from` to matrix `to`, in place.
//
// In 4:2:2 layouts the two pixels of a pair share one chroma sample: the
// pair's new chroma is computed from the mean of its two lumas (neither pixel
// is favoured), and each pixel's new luma from its own luma with the pair's
// chroma.
void ReencodeMatrix(Image& im, int32_t from, int32_t to) {
  const MatrixCoefficients& mFrom = CoefficientsOf(from);
  const MatrixCoefficients& mTo = CoefficientsOf(to);
  const uint32_t ySpan = YSpan(im), cbSpan = CbSpan(im), crSpan = CrSpan(im);
  // The same truncated half is subtracted on the way in and added on the way out, so neutral
  // chroma stays neutral: with a span of 255, code 127 becomes 0 and returns as 127.
  const int32_t crHalf = TruncToInt32(crSpan * 0.5), cbHalf = TruncToInt32(cbSpan * 0.5);
  auto convert = [&](double luma, const Pixel& p) {
    const Ycc in{luma / ySpan, static_cast<double>(p.cb - cbHalf) / cbSpan,
                 static_cast<double>(p.cr - crHalf) / crSpan};
    // The RGB values in between are not clamped, so colours outside 0..1 pass through both
    // matrices and are limited only as final codes.
    return Forward(Inverse(in, mFrom), mTo);
  };
  auto lumaCode = [&](const Ycc& v) { return FloorClamp(v.y * ySpan + 0.5, ySpan); };
  auto setChroma = [&](const Ycc& v, Pixel& out) {
    out.cr = FloorClamp((v.cr * crSpan + 0.5) + crHalf, crSpan);
    out.cb = FloorClamp((v.cb * cbSpan + 0.5) + cbHalf, cbSpan);
  };
  const bool pairs = im.halfWidthChroma == 1;
  for (int32_t y = 0; y < im.height; ++y) {
    for (int32_t x = 0; x < im.width; x += pairs ? 2 : 1) {
      const Pixel p0 = im.GetPixel(x, y);
      Pixel o0;
      o0.alpha = Clamp(p0.alpha, im.alphaSpan);
      if (pairs && x + 1 < im.width) {
        // Both pixels are read before either is written, because storing the first replaces the
        // chroma they share.
        const Pixel p1 = im.GetPixel(x + 1, y);
        Pixel o1;
        o1.alpha = Clamp(p1.alpha, im.alphaSpan);
        // Lumas 100 and 140 give a pair luma of 120, used for chroma alone; each pixel then gets
        // its new luma from its own old luma and the old shared chroma.
        setChroma(convert((static_cast<double>(p0.y) + p1.y) * 0.5, p0), o0);
        o1.cb = o0.cb, o1.cr = o0.cr;
        o0.y = lumaCode(convert(p0.y, p0));
        o1.y = lumaCode(convert(p1.y, p0));
        im.SetPixel(x, y, o0);
        im.SetPixel(x + 1, y, o1);
      } else {
        const Ycc v = convert(p0.y, p0);
        o0.y = lumaCode(v);
        setChroma(v, o0);
        im.SetPixel(x, y, o0);
      }
    }
  }
}

// Works in three steps: bring the pixels into dst's layout, bring the codes into the requested
// ranges, then change the matrix. The target matrix is passed in because CopyFrom overwrites dst's
// own. A failed allocation or a missing route ends the function early, before the matrix is set.
void YCbCrToYCbCr(const Image& src, Image& dst, int32_t target) {
  // Has to be taken before any step writes dst, since CopyFrom replaces these limits with the
  // source's.
  const Ranges requested = Ranges::Of(dst);
  Image inter;  // released on return, whichever branch ran
  Image staging;
  bool wroteIntermediate = false;

  if (src.halfWidthChroma != dst.halfWidthChroma) {
    const Image* from = &src;
    Route route = src.halfWidthChroma == 1 ? UpsampleRoute(src.type) : DownsampleRoute(src.type);
    if (!route.kernel && src.type == CbYCr10Packed) {
      // No kernel reads this packed 4:4:4 layout: it is first copied code for
      // code into 16-bit words (its own ranges, so nothing is rescaled), which
      // the 16-bit downsampler then reads.
      if (!PrepareIntermediate(src, YCbCr10, staging)) return;
      RemapRanges(src, staging);
      from = &staging;
      route = DownsampleRoute(YCbCr10);
    }
    if (!route.kernel) return;
    // A kernel writes straight into dst only when dst has a layout it can produce. Otherwise its
    // result goes to a temporary image: CbYCrY8 to CrYCb8 is direct, while CbYCrY8 to YCbCr10
    // passes through CbYCrA8.
    if (dst.type == route.output || dst.type == route.alsoOutput) {
      route.kernel(*from, dst);
    } else {
      if (!PrepareIntermediate(*from, route.output, inter)) return;
      route.kernel(*from, inter);
      wroteIntermediate = true;
    }
  } else if (src.type == dst.type) {
    if (!dst.CopyFrom(src)) return;
  } else {
    RemapRanges(src, dst);
  }

  if (wroteIntermediate) {
    RemapRanges(inter, dst);
  } else {
    const Ranges now = Ranges::Of(dst);
    // Alpha limits count only for this layout; for the others a difference in alpha alone does not
    // start a remap.
    const bool alphaCarried = dst.type == CbYCrA8;
    const bool differs = now.yLow != requested.yLow || now.yHigh != requested.yHigh ||
                         now.cbLow != requested.cbLow || now.cbHigh != requested.cbHigh ||
                         now.crLow != requested.crLow || now.crHigh != requested.crHigh ||
                         (alphaCarried && (now.alphaLow != requested.alphaLow ||
                                           now.alphaHigh != requested.alphaHigh));
    if (differs) RemapInPlace(dst, requested);
  }

  // Comes after the range step, so the spans used to normalise the codes are dst's final ones.
  if (EffectiveMatrix(src.matrix) != target) ReencodeMatrix(dst, src.matrix, target);
  // Needed even when nothing was re-encoded, because CopyFrom may have brought along the source's
  // matrix value.
  dst.SetMatrix(static_cast<YCbCrMatrix>(target));
}

}  // namespace

// dst states the wanted result through its type, matrix and ranges, and the caller sets these
// beforehand. Identical descriptions end in a plain copy, swapped 8-bit RGB orders in a copy with
// a byte exchange, and the rest is dispatched by colour family.
void Image::ConvertTo(Image& dst) const {
  const Image& src = *this;
  if (src.type == dst.type && src.matrix == dst.matrix && SameRanges(src, dst)) {
    dst.CopyFrom(src);
    return;
  }
  // A Y'CbCr destination without a known matrix is given 709, so the code below can rely on a
  // target between Matrix601 and Matrix240M.
  if (IsYCbCr(dst.type) && (dst.matrix < Matrix601 || dst.matrix > Matrix240M)) {
    dst.matrix = Matrix709;
    dst.colorModel = ColorModel::YCbCr709;
  }
  const int32_t target = dst.matrix;

  if ((src.type == BGR8 && dst.type == RGB8) || (src.type == RGB8 && dst.type == BGR8)) {
    // CopyFrom sets dst's type to the source's, so the wanted type is kept aside and put back once
    // the bytes are in its order.
    const PixelType wanted = dst.type;
    if (!dst.CopyFrom(src)) return;
    // The swap touches three bytes per pixel and is done only if a row is long enough to hold
    // them.
    if (dst.stride >= static_cast<int64_t>(dst.width) * 3) {
      for (int32_t y = 0; y < dst.height; ++y) {
        uint8_t* row = dst.rows[y];
        for (int32_t x = 0; x < dst.width; ++x) std::swap(row[3 * x], row[3 * x + 2]);
      }
    }
    dst.type = wanted;
    return;
  }

  const bool srcRgb = IsRgb(src.type), srcGrey = IsGrey(src.type), srcYcc = IsYCbCr(src.type);
  const bool dstRgb = IsRgb(dst.type), dstGrey = IsGrey(dst.type), dstYcc = IsYCbCr(dst.type);
  if (srcRgb && dstRgb) return RgbToRgb(src, dst);
  // Has to precede the general grey case below, which would otherwise take Y'CbCr sources as well.
  if (srcYcc && dstGrey) return YCbCrToGrey(src, dst);
  if (dstGrey) return ToGreyDestination(src, dst);
  if (srcGrey && dstRgb) return GreyToRgb(src, dst);
  if (srcGrey && dstYcc) return GreyToYCbCr(src, dst);
  if (srcRgb && dstYcc) return RgbToYCbCr(src, dst);
  if (srcYcc && dstRgb) return YCbCrToRgb(src, dst);
  if (srcYcc && dstYcc) return YCbCrToYCbCr(src, dst, target);
  // Only the undefined family is left. An undefined destination takes no
  // pixels (the writers ignore its layout); an undefined source is handled here.
  if (dstRgb || dstYcc) FillOpaqueBlack(dst);
}

}  // namespace mh
