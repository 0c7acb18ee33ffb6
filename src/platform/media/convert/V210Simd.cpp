#include "platform/media/convert/V210Simd.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define MH_V210_X86 1
#endif

namespace mh::media {

#ifdef MH_V210_X86
namespace {

// A group of six pixels is four words of three fields, bits 0-9, 10-19, 20-29:
//   Cb0 Y0 Cr0 | Y1 Cb1 Y2 | Cr1 Y3 Cb2 | Y4 Cr2 Y5
// Field k of the four words comes from luma (y: Y0..Y7) or from interleaved
// chroma (c: Cb0 Cr0 Cb1 Cr1 Cb2 Cr2 ...), one 16-bit value into the low half
// of each 32-bit lane; -1 leaves a byte zero.
#define MH_LANES(a, b, c, d) a, b, -1, -1, c, d, -1, -1
#define MH_MASKS                                                                           \
  const __m128i luma0 = _mm_setr_epi8(MH_LANES(-1, -1, 2, 3), MH_LANES(-1, -1, 8, 9));     \
  const __m128i chroma0 = _mm_setr_epi8(MH_LANES(0, 1, -1, -1), MH_LANES(6, 7, -1, -1));   \
  const __m128i luma1 = _mm_setr_epi8(MH_LANES(0, 1, -1, -1), MH_LANES(6, 7, -1, -1));     \
  const __m128i chroma1 = _mm_setr_epi8(MH_LANES(-1, -1, 4, 5), MH_LANES(-1, -1, 10, 11)); \
  const __m128i luma2 = _mm_setr_epi8(MH_LANES(-1, -1, 4, 5), MH_LANES(-1, -1, 10, 11));   \
  const __m128i chroma2 = _mm_setr_epi8(MH_LANES(2, 3, -1, -1), MH_LANES(8, 9, -1, -1));

__attribute__((target("ssse3"))) int PackSsse3(const uint8_t* y, const uint8_t* cb,
                                               const uint8_t* cr, int width, uint8_t* out) {
  MH_MASKS
  const __m128i ten = _mm_set1_epi16(0x3FF);
  int x = 0;
  // 16 bytes of luma (8 samples) and of each chroma plane (8 samples, 16
  // pixels) are loaded for a group of six.
  for (; x + 16 <= width; x += 6, out += 16) {
    const __m128i l =
        _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 2 * x)), ten);
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + x));
    const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + x));
    const __m128i c = _mm_and_si128(_mm_unpacklo_epi16(b, r), ten);
    const __m128i f0 = _mm_or_si128(_mm_shuffle_epi8(l, luma0), _mm_shuffle_epi8(c, chroma0));
    const __m128i f1 = _mm_or_si128(_mm_shuffle_epi8(l, luma1), _mm_shuffle_epi8(c, chroma1));
    const __m128i f2 = _mm_or_si128(_mm_shuffle_epi8(l, luma2), _mm_shuffle_epi8(c, chroma2));
    const __m128i w =
        _mm_or_si128(f0, _mm_or_si128(_mm_slli_epi32(f1, 10), _mm_slli_epi32(f2, 20)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), w);
  }
  return x;
}

__attribute__((target("avx2"))) inline __m256i Both(__m128i m) {
  return _mm256_broadcastsi128_si256(m);
}
__attribute__((target("avx2"))) inline __m256i Load(const uint8_t* low, const uint8_t* high) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

// Two groups at once, one in each 128-bit half (the shuffles stay in their half).
__attribute__((target("avx2"))) int PackAvx2(const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                                             int width, uint8_t* out) {
  MH_MASKS
  const __m256i l0 = Both(luma0), c0 = Both(chroma0), l1 = Both(luma1), c1 = Both(chroma1),
                l2 = Both(luma2), c2 = Both(chroma2);
  const __m256i ten = _mm256_set1_epi16(0x3FF);
  int x = 0;
  // The second group's chroma load reaches 22 pixels past x.
  for (; x + 22 <= width; x += 12, out += 32) {
    const __m256i l = _mm256_and_si256(Load(y + 2 * x, y + 2 * x + 12), ten);
    const __m256i b = Load(cb + x, cb + x + 6);
    const __m256i r = Load(cr + x, cr + x + 6);
    const __m256i c = _mm256_and_si256(_mm256_unpacklo_epi16(b, r), ten);
    const __m256i f0 = _mm256_or_si256(_mm256_shuffle_epi8(l, l0), _mm256_shuffle_epi8(c, c0));
    const __m256i f1 = _mm256_or_si256(_mm256_shuffle_epi8(l, l1), _mm256_shuffle_epi8(c, c1));
    const __m256i f2 = _mm256_or_si256(_mm256_shuffle_epi8(l, l2), _mm256_shuffle_epi8(c, c2));
    const __m256i w =
        _mm256_or_si256(f0, _mm256_or_si256(_mm256_slli_epi32(f1, 10), _mm256_slli_epi32(f2, 20)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), w);
  }
  return x + PackSsse3(y + 2 * x, cb + x, cr + x, width - x, out);
}

#undef MH_MASKS
#undef MH_LANES

using Packer = int (*)(const uint8_t*, const uint8_t*, const uint8_t*, int, uint8_t*);

int PackNone(const uint8_t*, const uint8_t*, const uint8_t*, int, uint8_t*) { return 0; }

Packer Choose() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return PackAvx2;
  if (__builtin_cpu_supports("ssse3")) return PackSsse3;
  return PackNone;
}

}  // namespace

int PackV210Vector(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int width,
                   uint8_t* out) {
  static const Packer pack = Choose();
  return pack(y, cb, cr, width, out);
}

int PackV210With(VectorUnit unit, const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int width,
                 uint8_t* out) {
  __builtin_cpu_init();
  if (unit == VectorUnit::kAvx2)
    return __builtin_cpu_supports("avx2") ? PackAvx2(y, cb, cr, width, out) : -1;
  return __builtin_cpu_supports("ssse3") ? PackSsse3(y, cb, cr, width, out) : -1;
}

#else

int PackV210Vector(const uint8_t*, const uint8_t*, const uint8_t*, int, uint8_t*) { return 0; }
int PackV210With(VectorUnit, const uint8_t*, const uint8_t*, const uint8_t*, int, uint8_t*) {
  return -1;
}

#endif

}  // namespace mh::media
