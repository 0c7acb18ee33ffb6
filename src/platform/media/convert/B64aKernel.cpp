#include "platform/media/convert/B64aKernel.h"

#include <algorithm>
#include <iterator>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define MH_B64A_X86 1
#endif

namespace mh::media {
namespace {

constexpr B64aSource kSources[] = {
    {AV_PIX_FMT_YUV444P10LE, 10, false},
    {AV_PIX_FMT_YUVA444P10LE, 10, true},
    {AV_PIX_FMT_YUV444P12LE, 12, false},
    {AV_PIX_FMT_YUVA444P12LE, 12, true},
};

// libswscale's rounding of its 16.16 coefficients to 16 bits.
int16_t RoundToInt16(int64_t f) {
  const int64_t r = (f + (1 << 15)) >> 16;
  return static_cast<int16_t>(std::clamp<int64_t>(r, -0x8000, 0x7FFF));
}

// After the two passes a code sits at 17 bits: shifted left by this much.
int Shift(int depth) { return 17 - depth; }

// 2^13 rounds the final shift by 14; 2^29 less keeps Y' + V * v2r within 32
// bits, given back as the 2^15 added after the shift.
constexpr int32_t kBias = (1 << 13) - (1 << 29);

// One channel from its sum of products at the source depth: shifted to
// swscale's 17-bit scale in 32-bit wrapping arithmetic, as its int sums
// wrap, then rounded and clipped to 16 bits.
inline uint16_t Channel(int32_t sum, int shift) {
  const int32_t scaled = static_cast<int32_t>((static_cast<uint32_t>(sum) << shift) +
                                              static_cast<uint32_t>(kBias));
  return static_cast<uint16_t>(std::clamp((scaled >> 14) + (1 << 15), 0, 0xFFFF));
}

inline void Put16BE(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

void ScalarPixels(const B64aConversion& c, const uint16_t* y, const uint16_t* cb,
                  const uint16_t* cr, const uint16_t* a, int begin, int end, uint8_t* out) {
  const int shift = Shift(c.depth);
  const int half = 1 << (c.depth - 1);
  const int alphaShift = 16 - c.depth;
  for (int x = begin; x < end; ++x) {
    const int32_t l = (y[x] - c.lumaOffset) * c.yCoeff;
    const int32_t u = cb[x] - half, v = cr[x] - half;
    uint8_t* p = out + 8 * x;
    Put16BE(p, a ? static_cast<uint16_t>(a[x] << alphaShift) : 0xFFFF);
    Put16BE(p + 2, Channel(l + v * c.v2r, shift));
    Put16BE(p + 4, Channel(l + u * c.u2g + v * c.v2g, shift));
    Put16BE(p + 6, Channel(l + u * c.u2b, shift));
  }
}

#ifdef MH_B64A_X86

// Two 16-bit coefficients in each 32-bit lane, the multipliers of a pair of
// interleaved codes.
inline int32_t Pair(int16_t low, int16_t high) {
  return static_cast<int32_t>(uint32_t(uint16_t(low)) | uint32_t(uint16_t(high)) << 16);
}

#define MH_SWAP_BYTES 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14

// Eight pixels a round: codes less their offsets, paired for madd with the
// coefficients; the 32-bit sums shifted, biased and shifted back as in
// Channel, then packed with signed saturation around 2^15 and flipped back
// to unsigned, which clips to 0..65535 as swscale does.
__attribute__((target("ssse3"))) int RowSsse3(const B64aConversion& c, const uint16_t* y,
                                              const uint16_t* cb, const uint16_t* cr,
                                              const uint16_t* a, int width, uint8_t* out) {
  const __m128i lumaOffset = _mm_set1_epi16(c.lumaOffset);
  const __m128i half = _mm_set1_epi16(int16_t(1 << (c.depth - 1)));
  const __m128i yr = _mm_set1_epi32(Pair(c.yCoeff, c.v2r));
  const __m128i yb = _mm_set1_epi32(Pair(c.yCoeff, c.u2b));
  const __m128i ug = _mm_set1_epi32(Pair(c.u2g, c.v2g));
  const __m128i yo = _mm_set1_epi32(Pair(c.yCoeff, 0));
  const __m128i shift = _mm_cvtsi32_si128(Shift(c.depth));
  const __m128i alphaShift = _mm_cvtsi32_si128(16 - c.depth);
  const __m128i bias = _mm_set1_epi32(kBias);
  const __m128i flip = _mm_set1_epi16(int16_t(0x8000));
  const __m128i swap = _mm_setr_epi8(MH_SWAP_BYTES);
  const __m128i opaque = _mm_set1_epi16(-1);
  // (Lambdas would not inherit the target instruction set.)
#define MH_CHANNEL(low, high)                                                                    \
  _mm_shuffle_epi8(                                                                              \
      _mm_xor_si128(                                                                             \
          _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(_mm_sll_epi32(low, shift), bias), 14),    \
                          _mm_srai_epi32(_mm_add_epi32(_mm_sll_epi32(high, shift), bias), 14)), \
          flip),                                                                                 \
      swap)
#define MH_LOAD(p) _mm_loadu_si128(reinterpret_cast<const __m128i*>((p) + x))
  int x = 0;
  for (; x + 8 <= width; x += 8, out += 64) {
    const __m128i l = _mm_sub_epi16(MH_LOAD(y), lumaOffset);
    const __m128i u = _mm_sub_epi16(MH_LOAD(cb), half);
    const __m128i v = _mm_sub_epi16(MH_LOAD(cr), half);
    const __m128i lvLow = _mm_unpacklo_epi16(l, v), lvHigh = _mm_unpackhi_epi16(l, v);
    const __m128i luLow = _mm_unpacklo_epi16(l, u), luHigh = _mm_unpackhi_epi16(l, u);
    const __m128i uvLow = _mm_unpacklo_epi16(u, v), uvHigh = _mm_unpackhi_epi16(u, v);
    const __m128i r = MH_CHANNEL(_mm_madd_epi16(lvLow, yr), _mm_madd_epi16(lvHigh, yr));
    const __m128i g =
        MH_CHANNEL(_mm_add_epi32(_mm_madd_epi16(uvLow, ug), _mm_madd_epi16(lvLow, yo)),
                _mm_add_epi32(_mm_madd_epi16(uvHigh, ug), _mm_madd_epi16(lvHigh, yo)));
    const __m128i b = MH_CHANNEL(_mm_madd_epi16(luLow, yb), _mm_madd_epi16(luHigh, yb));
    const __m128i al =
        a ? _mm_shuffle_epi8(_mm_sll_epi16(MH_LOAD(a), alphaShift), swap) : opaque;
    const __m128i arLow = _mm_unpacklo_epi16(al, r), arHigh = _mm_unpackhi_epi16(al, r);
    const __m128i gbLow = _mm_unpacklo_epi16(g, b), gbHigh = _mm_unpackhi_epi16(g, b);
    __m128i* o = reinterpret_cast<__m128i*>(out);
    _mm_storeu_si128(o, _mm_unpacklo_epi32(arLow, gbLow));
    _mm_storeu_si128(o + 1, _mm_unpackhi_epi32(arLow, gbLow));
    _mm_storeu_si128(o + 2, _mm_unpacklo_epi32(arHigh, gbHigh));
    _mm_storeu_si128(o + 3, _mm_unpackhi_epi32(arHigh, gbHigh));
  }
  return x;
}
#undef MH_CHANNEL
#undef MH_LOAD

// The same, sixteen pixels a round. The unpacks and packs stay within each
// 128-bit half, so the packed channels come out in pixel order and the
// interleaved pixels as 0-1 8-9, 2-3 10-11, ... which the last permutes put
// back in order.
__attribute__((target("avx2"))) int RowAvx2(const B64aConversion& c, const uint16_t* y,
                                            const uint16_t* cb, const uint16_t* cr,
                                            const uint16_t* a, int width, uint8_t* out) {
  const __m256i lumaOffset = _mm256_set1_epi16(c.lumaOffset);
  const __m256i half = _mm256_set1_epi16(int16_t(1 << (c.depth - 1)));
  const __m256i yr = _mm256_set1_epi32(Pair(c.yCoeff, c.v2r));
  const __m256i yb = _mm256_set1_epi32(Pair(c.yCoeff, c.u2b));
  const __m256i ug = _mm256_set1_epi32(Pair(c.u2g, c.v2g));
  const __m256i yo = _mm256_set1_epi32(Pair(c.yCoeff, 0));
  const __m128i shift = _mm_cvtsi32_si128(Shift(c.depth));
  const __m128i alphaShift = _mm_cvtsi32_si128(16 - c.depth);
  const __m256i bias = _mm256_set1_epi32(kBias);
  const __m256i flip = _mm256_set1_epi16(int16_t(0x8000));
  const __m256i swap = _mm256_setr_epi8(MH_SWAP_BYTES, MH_SWAP_BYTES);
  const __m256i opaque = _mm256_set1_epi16(-1);
#define MH_CHANNEL(low, high)                                                                  \
  _mm256_shuffle_epi8(                                                                         \
      _mm256_xor_si256(                                                                        \
          _mm256_packs_epi32(                                                                  \
              _mm256_srai_epi32(_mm256_add_epi32(_mm256_sll_epi32(low, shift), bias), 14),     \
              _mm256_srai_epi32(_mm256_add_epi32(_mm256_sll_epi32(high, shift), bias), 14)),   \
          flip),                                                                               \
      swap)
#define MH_LOAD(p) _mm256_loadu_si256(reinterpret_cast<const __m256i*>((p) + x))
  int x = 0;
  for (; x + 16 <= width; x += 16, out += 128) {
    const __m256i l = _mm256_sub_epi16(MH_LOAD(y), lumaOffset);
    const __m256i u = _mm256_sub_epi16(MH_LOAD(cb), half);
    const __m256i v = _mm256_sub_epi16(MH_LOAD(cr), half);
    const __m256i lvLow = _mm256_unpacklo_epi16(l, v), lvHigh = _mm256_unpackhi_epi16(l, v);
    const __m256i luLow = _mm256_unpacklo_epi16(l, u), luHigh = _mm256_unpackhi_epi16(l, u);
    const __m256i uvLow = _mm256_unpacklo_epi16(u, v), uvHigh = _mm256_unpackhi_epi16(u, v);
    const __m256i r = MH_CHANNEL(_mm256_madd_epi16(lvLow, yr), _mm256_madd_epi16(lvHigh, yr));
    const __m256i g =
        MH_CHANNEL(_mm256_add_epi32(_mm256_madd_epi16(uvLow, ug), _mm256_madd_epi16(lvLow, yo)),
                _mm256_add_epi32(_mm256_madd_epi16(uvHigh, ug), _mm256_madd_epi16(lvHigh, yo)));
    const __m256i b = MH_CHANNEL(_mm256_madd_epi16(luLow, yb), _mm256_madd_epi16(luHigh, yb));
    const __m256i al =
        a ? _mm256_shuffle_epi8(_mm256_sll_epi16(MH_LOAD(a), alphaShift), swap) : opaque;
    const __m256i arLow = _mm256_unpacklo_epi16(al, r), arHigh = _mm256_unpackhi_epi16(al, r);
    const __m256i gbLow = _mm256_unpacklo_epi16(g, b), gbHigh = _mm256_unpackhi_epi16(g, b);
    const __m256i p0 = _mm256_unpacklo_epi32(arLow, gbLow);    // pixels 0 1 | 8 9
    const __m256i p1 = _mm256_unpackhi_epi32(arLow, gbLow);    // 2 3 | 10 11
    const __m256i p2 = _mm256_unpacklo_epi32(arHigh, gbHigh);  // 4 5 | 12 13
    const __m256i p3 = _mm256_unpackhi_epi32(arHigh, gbHigh);  // 6 7 | 14 15
    __m256i* o = reinterpret_cast<__m256i*>(out);
    _mm256_storeu_si256(o, _mm256_permute2x128_si256(p0, p1, 0x20));
    _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(p2, p3, 0x20));
    _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(p0, p1, 0x31));
    _mm256_storeu_si256(o + 3, _mm256_permute2x128_si256(p2, p3, 0x31));
  }
  // Eight more where they remain.
  return x + RowSsse3(c, y + x, cb + x, cr + x, a ? a + x : nullptr, width - x, out);
}
#undef MH_CHANNEL
#undef MH_LOAD
#undef MH_SWAP_BYTES

using Row = int (*)(const B64aConversion&, const uint16_t*, const uint16_t*, const uint16_t*,
                    const uint16_t*, int, uint8_t*);

int RowNone(const B64aConversion&, const uint16_t*, const uint16_t*, const uint16_t*,
            const uint16_t*, int, uint8_t*) {
  return 0;
}

Row Choose() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return RowAvx2;
  if (__builtin_cpu_supports("ssse3")) return RowSsse3;
  return RowNone;
}

#endif

}  // namespace

const B64aSource* B64aSourceFor(AVPixelFormat format) {
  const auto* s = std::find_if(std::begin(kSources), std::end(kSources),
                               [format](const B64aSource& e) { return e.format == format; });
  return s == std::end(kSources) ? nullptr : s;
}

std::optional<B64aConversion> B64aConversionFor(AVPixelFormat format, int swsColorspace,
                                                bool fullRange) {
  const B64aSource* source = B64aSourceFor(format);
  const int* table = sws_getCoefficients(swsColorspace);
  if (!source || !table) return std::nullopt;
  // libswscale's Y'CbCr-to-RGB set-up (ff_yuv2rgb_c_init_tables) at the
  // brightness, contrast and saturation the scaler is given (0, 1, 1: their
  // products drop out): video range stretches luma by 255/219 from 16,
  // full range scales the chroma factors by 224/255.
  int64_t crv = table[0], cbu = table[1], cgu = -table[2], cgv = -table[3];
  int64_t cy = 1 << 16, oy = 0;
  if (!fullRange) {
    cy = cy * 255 / 219;
    oy = 16 << 16;
  } else {
    crv = crv * 224 / 255;
    cbu = cbu * 224 / 255;
    cgu = cgu * 224 / 255;
    cgv = cgv * 224 / 255;
  }
  B64aConversion c;
  c.depth = source->depth;
  c.alpha = source->alpha;
  c.yCoeff = RoundToInt16(cy * (1 << 13));
  c.v2r = RoundToInt16(crv * (1 << 13));
  c.v2g = RoundToInt16(cgv * (1 << 13));
  c.u2g = RoundToInt16(cgu * (1 << 13));
  c.u2b = RoundToInt16(cbu * (1 << 13));
  // The luma offset is on swscale's 17-bit scale; the kernel subtracts it
  // from the codes, which needs it to be a whole number of codes.
  const int yOffset = RoundToInt16(oy * (1 << 9));
  if (yOffset % (1 << Shift(c.depth)) != 0) return std::nullopt;
  c.lumaOffset = static_cast<int16_t>(yOffset >> Shift(c.depth));
  return c;
}

void ConvertB64aRow(const B64aConversion& c, const uint16_t* y, const uint16_t* cb,
                    const uint16_t* cr, const uint16_t* a, int width, uint8_t* out) {
  int x = 0;
#ifdef MH_B64A_X86
  static const Row row = Choose();
  x = row(c, y, cb, cr, a, width, out);
#endif
  ScalarPixels(c, y, cb, cr, a, x, width, out);
}

int ConvertB64aRowWith(VectorUnit unit, const B64aConversion& c, const uint16_t* y,
                       const uint16_t* cb, const uint16_t* cr, const uint16_t* a, int width,
                       uint8_t* out) {
#ifdef MH_B64A_X86
  __builtin_cpu_init();
  if (unit == VectorUnit::kAvx2)
    return __builtin_cpu_supports("avx2") ? RowAvx2(c, y, cb, cr, a, width, out) : -1;
  return __builtin_cpu_supports("ssse3") ? RowSsse3(c, y, cb, cr, a, width, out) : -1;
#else
  (void)unit, (void)c, (void)y, (void)cb, (void)cr, (void)a, (void)width, (void)out;
  return -1;
#endif
}

}  // namespace mh::media
