#include "platform/media/convert/UnpackSimd.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define MH_UNPACK_X86 1
#endif

namespace mh::media {

#ifdef MH_UNPACK_X86
namespace {

// A 'v210' group is four little-endian words of three 10-bit fields:
//   Cb0 Y0 Cr0 | Y1 Cb1 Y2 | Cr1 Y3 Cb2 | Y4 Cr2 Y5
// A field starting at bit b of the group lies in the 16-bit word at byte
// b / 8, from bit s = b % 8 (0, 2 or 4). A shuffle gathers that word into a
// 16-bit lane; multiplying by 2^(6 - s) and shifting right by 6 leaves the
// field's 10 bits alone. A factor of 0 zeroes a lane.
#define MH_LUMA_BYTES 1, 2, 4, 5, 6, 7, 9, 10, 12, 13, 14, 15, -1, -1, -1, -1
#define MH_LUMA_SCALE 16, 64, 4, 16, 64, 4, 0, 0
// Cb0 Cb1 Cb2 - Cr0 Cr1 Cr2 -
#define MH_CHROMA_BYTES 0, 1, 5, 6, 10, 11, -1, -1, 2, 3, 8, 9, 13, 14, -1, -1
#define MH_CHROMA_SCALE 64, 16, 4, 0, 4, 64, 16, 0
// - Cb0 Cb1 Cb2 - Cr0 Cr1 Cr2
#define MH_CHROMA_BYTES_UP -1, -1, 0, 1, 5, 6, 10, 11, -1, -1, 2, 3, 8, 9, 13, 14
#define MH_CHROMA_SCALE_UP 0, 64, 16, 4, 0, 4, 64, 16

__attribute__((target("ssse3"))) int UnpackV210Ssse3(const uint8_t* in, int width, uint8_t* y,
                                                     uint8_t* cb, uint8_t* cr) {
  const __m128i lumaBytes = _mm_setr_epi8(MH_LUMA_BYTES);
  const __m128i lumaScale = _mm_setr_epi16(MH_LUMA_SCALE);
  const __m128i chromaBytes = _mm_setr_epi8(MH_CHROMA_BYTES);
  const __m128i chromaScale = _mm_setr_epi16(MH_CHROMA_SCALE);
  int x = 0;
  // A group stores eight luma and four of each chroma samples; the last two
  // and the last one are zero and overwritten by the next group, so the row
  // must reach them.
  for (; x + 8 <= width; x += 6, in += 16) {
    const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i l = _mm_srli_epi16(_mm_mullo_epi16(_mm_shuffle_epi8(g, lumaBytes), lumaScale), 6);
    const __m128i c =
        _mm_srli_epi16(_mm_mullo_epi16(_mm_shuffle_epi8(g, chromaBytes), chromaScale), 6);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + 2 * x), l);
    // Chroma sample x / 2, two bytes each.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cb + x), c);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cr + x), _mm_unpackhi_epi64(c, c));
  }
  return x;
}

// Two groups at once, one in each 128-bit half; the second half's chroma
// lands one lane up so that a blend joins the six samples of each plane.
__attribute__((target("avx2"))) int UnpackV210Avx2(const uint8_t* in, int width, uint8_t* y,
                                                   uint8_t* cb, uint8_t* cr) {
  const __m256i lumaBytes = _mm256_setr_epi8(MH_LUMA_BYTES, MH_LUMA_BYTES);
  const __m256i lumaScale = _mm256_setr_epi16(MH_LUMA_SCALE, MH_LUMA_SCALE);
  const __m256i chromaBytes = _mm256_setr_epi8(MH_CHROMA_BYTES, MH_CHROMA_BYTES_UP);
  const __m256i chromaScale = _mm256_setr_epi16(MH_CHROMA_SCALE, MH_CHROMA_SCALE_UP);
  // 32-bit lanes: the twelve luma samples together; Cb0-2 Cb4-5 and Cr0-2
  // Cr4-5, and Cb3 and Cr3 blended in as the fourth 16-bit lane of each half.
  const __m256i lumaOrder = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  const __m256i chromaOrder = _mm256_setr_epi32(0, 1, 5, 3, 2, 3, 7, 7);
  const __m256i middleOrder = _mm256_setr_epi32(0, 4, 0, 0, 0, 6, 0, 0);
  int x = 0;
  // Stores of sixteen luma and eight of each chroma samples.
  for (; x + 16 <= width; x += 12, in += 32) {
    const __m256i g = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i l =
        _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_shuffle_epi8(g, lumaBytes), lumaScale), 6);
    const __m256i c =
        _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_shuffle_epi8(g, chromaBytes), chromaScale), 6);
    const __m256i planes = _mm256_blend_epi16(_mm256_permutevar8x32_epi32(c, chromaOrder),
                                              _mm256_permutevar8x32_epi32(c, middleOrder), 0x08);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + 2 * x),
                        _mm256_permutevar8x32_epi32(l, lumaOrder));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cb + x), _mm256_castsi256_si128(planes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cr + x), _mm256_extracti128_si256(planes, 1));
  }
  return x + UnpackV210Ssse3(in, width - x, y + 2 * x, cb + x, cr + x);
}

#undef MH_LUMA_BYTES
#undef MH_LUMA_SCALE
#undef MH_CHROMA_BYTES
#undef MH_CHROMA_SCALE
#undef MH_CHROMA_BYTES_UP
#undef MH_CHROMA_SCALE_UP

using V210Unpacker = int (*)(const uint8_t*, int, uint8_t*, uint8_t*, uint8_t*);

int UnpackV210None(const uint8_t*, int, uint8_t*, uint8_t*, uint8_t*) { return 0; }

V210Unpacker ChooseV210() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return UnpackV210Avx2;
  if (__builtin_cpu_supports("ssse3")) return UnpackV210Ssse3;
  return UnpackV210None;
}

// Sixteen '2vuy' pairs (64 bytes) into 32 luma and 16 interleaved Cb Cr
// pairs: luma is the high byte of each 16-bit word, chroma the low one.
struct TwoVuyBlock {
  __m128i luma[2];
  __m128i chroma[2];
};

inline TwoVuyBlock LoadTwoVuy(const uint8_t* in) {
  const __m128i low = _mm_set1_epi16(0x00FF);
  __m128i a[4];
  for (int i = 0; i < 4; ++i) a[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i));
  TwoVuyBlock b;
  for (int i = 0; i < 2; ++i) {
    b.luma[i] = _mm_packus_epi16(_mm_srli_epi16(a[2 * i], 8), _mm_srli_epi16(a[2 * i + 1], 8));
    b.chroma[i] = _mm_packus_epi16(_mm_and_si128(a[2 * i], low), _mm_and_si128(a[2 * i + 1], low));
  }
  return b;
}

inline void StoreChroma(const __m128i chroma[2], uint8_t* cb, uint8_t* cr) {
  const __m128i low = _mm_set1_epi16(0x00FF);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cb),
                   _mm_packus_epi16(_mm_and_si128(chroma[0], low), _mm_and_si128(chroma[1], low)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cr),
                   _mm_packus_epi16(_mm_srli_epi16(chroma[0], 8), _mm_srli_epi16(chroma[1], 8)));
}

inline void StoreLuma(const __m128i luma[2], uint8_t* y) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y), luma[0]);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y + 16), luma[1]);
}

}  // namespace

int UnpackV210Vector(const uint8_t* in, int width, uint8_t* y, uint8_t* cb, uint8_t* cr) {
  static const V210Unpacker unpack = ChooseV210();
  return unpack(in, width, y, cb, cr);
}

int UnpackV210With(VectorUnit unit, const uint8_t* in, int width, uint8_t* y, uint8_t* cb,
                   uint8_t* cr) {
  __builtin_cpu_init();
  if (unit == VectorUnit::kAvx2)
    return __builtin_cpu_supports("avx2") ? UnpackV210Avx2(in, width, y, cb, cr) : -1;
  return __builtin_cpu_supports("ssse3") ? UnpackV210Ssse3(in, width, y, cb, cr) : -1;
}

int UnpackTwoVuyVector(const uint8_t* in, int width, uint8_t* y, uint8_t* cb, uint8_t* cr) {
  int x = 0;
  for (; x + 32 <= width; x += 32, in += 64) {
    const TwoVuyBlock b = LoadTwoVuy(in);
    StoreLuma(b.luma, y + x);
    StoreChroma(b.chroma, cb + x / 2, cr + x / 2);
  }
  return x;
}

int UnpackTwoVuyPairVector(const uint8_t* in0, const uint8_t* in1, int width, uint8_t* y0,
                           uint8_t* y1, uint8_t* cb, uint8_t* cr) {
  int x = 0;
  for (; x + 32 <= width; x += 32, in0 += 64, in1 += 64) {
    const TwoVuyBlock a = LoadTwoVuy(in0);
    const TwoVuyBlock b = LoadTwoVuy(in1);
    StoreLuma(a.luma, y0 + x);
    StoreLuma(b.luma, y1 + x);
    const __m128i chroma[2] = {_mm_avg_epu8(a.chroma[0], b.chroma[0]),
                               _mm_avg_epu8(a.chroma[1], b.chroma[1])};
    StoreChroma(chroma, cb + x / 2, cr + x / 2);
  }
  return x;
}

#else

int UnpackV210Vector(const uint8_t*, int, uint8_t*, uint8_t*, uint8_t*) { return 0; }
int UnpackV210With(VectorUnit, const uint8_t*, int, uint8_t*, uint8_t*, uint8_t*) { return -1; }
int UnpackTwoVuyVector(const uint8_t*, int, uint8_t*, uint8_t*, uint8_t*) { return 0; }
int UnpackTwoVuyPairVector(const uint8_t*, const uint8_t*, int, uint8_t*, uint8_t*, uint8_t*,
                           uint8_t*) {
  return 0;
}

#endif

}  // namespace mh::media
