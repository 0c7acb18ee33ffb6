/*
 * Plans and carries out vertical mixing of chroma rows. ChromaRowsFor runs once per frame and
 * gives each picture row two source rows and a weight in eighths; the caller then passes those
 * rows, one plane at a time, to BlendChromaRows8 or BlendChromaRows16. These settle the plain-copy
 * cases first and leave the rest to the widest kernel the CPU runs. Each vector kernel hands its
 * leftover samples to the next narrower one, ending in scalar code. The only state kept between
 * calls is the cached CPU check.
 */
#include "platform/media/convert/ChromaRows.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define MH_CHROMA_X86 1
#endif

namespace mh::media {

std::vector<ChromaRowSource> ChromaRowsFor(int height, int chromaRows, int chromaPosition,
                                           bool fields) {
  std::vector<ChromaRowSource> rows(size_t(std::max(height, 0)));
  // Without chroma rows the entries keep their defaults, row 0 at weight 0, so the result still
  // has one entry per picture row.
  if (chromaRows <= 0) return rows;
  const int pictures = fields ? 2 : 1;
  for (int y = 0; y < height; ++y) {
    const int field = fields ? y & 1 : 0;
    const int row = y / pictures;  // the row within its picture
    // Chroma rows of this picture: every one, or every other from `field`.
    const int count = (chromaRows - field + pictures - 1) / pictures;
    // A field can have no chroma row of its own: with fields and chromaRows 1, the odd field
    // counts (1 - 1 + 1) / 2 = 0. It then borrows the last row of the frame.
    if (count <= 0) {
      rows[size_t(y)] = {chromaRows - 1, chromaRows - 1, 0};
      continue;
    }
    // A field's chroma sits where the frame's does, measured in field rows.
    const int position = fields ? (field * 256 + chromaPosition) / 2 : chromaPosition;
    // The row's place among the chroma rows, in 1/512 of a chroma row.
    const int at = row * 256 - position;
    // Rounds towards minus infinity, because plain division would turn a place above chroma row 0
    // into row 0 with a negative weight. At position 128 without fields, row 0 has at = -128 and k
    // = -1, row 1 has at = 128, k = 0 and weight 2, and row 2 has at = 384 and weight 6.
    int k = at >= 0 ? at / 512 : -((-at + 511) / 512);
    int weight = (at - k * 512 + 32) / 64;
    // A remainder of 480 or more rounds up to eight eighths, which is the next row unblended; this
    // keeps weight within 0..7.
    if (weight == 8) ++k, weight = 0;
    int above = k, below = k + 1;
    // Picture rows beyond the first or last chroma row repeat that row, so no index leaves the
    // plane.
    if (k < 0) above = below = 0, weight = 0;
    if (below >= count) above = below = std::min(k, count - 1), weight = 0;
    if (weight == 0) below = above;
    // Turns field row numbers back into frame row numbers. With fields and position 128, picture
    // row 3 is row 1 of the odd field: at = 256 - 192 = 64, weight 1, between frame chroma rows 1
    // and 3.
    rows[size_t(y)] = {above * pictures + field, below * pictures + field, weight};
  }
  return rows;
}

namespace {

void Blend8Scalar(const uint8_t* a, const uint8_t* b, int weight, int count, uint8_t* out) {
  for (int i = 0; i < count; ++i)
    out[i] = uint8_t((a[i] * (8 - weight) + b[i] * weight + 4) >> 3);
}

void Blend16Scalar(const uint16_t* a, const uint16_t* b, int weight, int count, uint16_t* out) {
  for (int i = 0; i < count; ++i)
    out[i] = uint16_t((uint32_t(a[i]) * uint32_t(8 - weight) + uint32_t(b[i]) * uint32_t(weight) + 4) >> 3);
}

#ifdef MH_CHROMA_X86

// (x * wa + y * wb + 4) >> 3 in 16-bit lanes.
inline __m128i Mix(__m128i x, __m128i y, __m128i wa, __m128i wb) {
  // The sum may set the top bit of a lane, so the shift must be the logical one, which treats
  // lanes as unsigned.
  return _mm_srli_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(x, wa), _mm_mullo_epi16(y, wb)), _mm_set1_epi16(4)),
      3);
}

__attribute__((target("avx2"))) inline __m256i Mix(__m256i x, __m256i y, __m256i wa, __m256i wb) {
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(x, wa),
                                                             _mm256_mullo_epi16(y, wb)),
                                            _mm256_set1_epi16(4)),
                           3);
}

void Blend8Sse2(const uint8_t* a, const uint8_t* b, int weight, int count, uint8_t* out) {
  const __m128i wa = _mm_set1_epi16(int16_t(8 - weight)), wb = _mm_set1_epi16(int16_t(weight));
  const __m128i zero = _mm_setzero_si128();
  int i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const __m128i lo = Mix(_mm_unpacklo_epi8(x, zero), _mm_unpacklo_epi8(y, zero), wa, wb);
    const __m128i hi = Mix(_mm_unpackhi_epi8(x, zero), _mm_unpackhi_epi8(y, zero), wa, wb);
    // Packing never saturates here, as the largest result is (255 * 8 + 4) >> 3 = 255.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
  }
  Blend8Scalar(a + i, b + i, weight, count - i, out + i);
}

// Unpacking and packing within each 128-bit half keeps the samples in order.
__attribute__((target("avx2"))) void Blend8Avx2(const uint8_t* a, const uint8_t* b, int weight,
                                                int count, uint8_t* out) {
  const __m256i wa = _mm256_set1_epi16(int16_t(8 - weight)), wb = _mm256_set1_epi16(int16_t(weight));
  const __m256i zero = _mm256_setzero_si256();
  int i = 0;
  for (; i + 32 <= count; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i lo = Mix(_mm256_unpacklo_epi8(x, zero), _mm256_unpacklo_epi8(y, zero), wa, wb);
    const __m256i hi = Mix(_mm256_unpackhi_epi8(x, zero), _mm256_unpackhi_epi8(y, zero), wa, wb);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_packus_epi16(lo, hi));
  }
  // For 50 samples, this loop does 32, the SSE2 one 16 and the scalar one the last 2.
  Blend8Sse2(a + i, b + i, weight, count - i, out + i);
}

// Samples of at most 13 bits: eight times a sample still fits a 16-bit lane.
void Blend16Sse2(const uint16_t* a, const uint16_t* b, int weight, int count, uint16_t* out) {
  const __m128i wa = _mm_set1_epi16(int16_t(8 - weight)), wb = _mm_set1_epi16(int16_t(weight));
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), Mix(x, y, wa, wb));
  }
  Blend16Scalar(a + i, b + i, weight, count - i, out + i);
}

__attribute__((target("avx2"))) void Blend16Avx2(const uint16_t* a, const uint16_t* b, int weight,
                                                 int count, uint16_t* out) {
  const __m256i wa = _mm256_set1_epi16(int16_t(8 - weight)), wb = _mm256_set1_epi16(int16_t(weight));
  int i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), Mix(x, y, wa, wb));
  }
  Blend16Sse2(a + i, b + i, weight, count - i, out + i);
}

bool HasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

void Blend8Best(const uint8_t* a, const uint8_t* b, int weight, int count, uint8_t* out) {
  // Checked once, on the first call; the initialisation of a local static is thread-safe, so row
  // workers may arrive here together.
  static const bool avx2 = HasAvx2();
  (avx2 ? Blend8Avx2 : Blend8Sse2)(a, b, weight, count, out);
}

void Blend16Best(const uint16_t* a, const uint16_t* b, int weight, int count, uint16_t* out) {
  static const bool avx2 = HasAvx2();
  (avx2 ? Blend16Avx2 : Blend16Sse2)(a, b, weight, count, out);
}

#else

void Blend8Best(const uint8_t* a, const uint8_t* b, int weight, int count, uint8_t* out) {
  Blend8Scalar(a, b, weight, count, out);
}
void Blend16Best(const uint16_t* a, const uint16_t* b, int weight, int count, uint16_t* out) {
  Blend16Scalar(a, b, weight, count, out);
}

#endif

}  // namespace

void BlendChromaRows8(const uint8_t* a, const uint8_t* b, int weight, int count, uint8_t* out) {
  // With equal rows the weights add up to 8 and the blend returns the sample itself, so a copy
  // gives the same result.
  if (weight == 0 || a == b) {
    // The output may be the very row `a`, in which case the samples are already in place.
    if (out != a) std::memcpy(out, a, size_t(count));
    return;
  }
  Blend8Best(a, b, weight, count, out);
}

void BlendChromaRows16(const uint16_t* a, const uint16_t* b, int weight, int count, int bits,
                       uint16_t* out) {
  if (weight == 0 || a == b) {
    if (out != a) std::memcpy(out, a, size_t(count) * 2);
    return;
  }
  // At 13 bits the largest sum is 8191 * 8 + 4 = 65532, which fits a 16-bit lane; at 14 bits 16383
  // * 8 would wrap, so deeper samples take the 32-bit scalar path. `bits` must therefore cover the
  // real sample values.
  if (bits > 13) Blend16Scalar(a, b, weight, count, out);
  else Blend16Best(a, b, weight, count, out);
}

}  // namespace mh::media
