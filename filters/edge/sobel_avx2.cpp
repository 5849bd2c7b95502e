// Sobel on AVX2: eight pixels per step, each widened to four 16-bit lanes
// (A, R, G, B), where both differences are exact. "Both" squares and adds
// them in 32 bits and takes the root, the division and the half in four
// double lanes; the alpha lanes are computed along and replaced by the
// pixel's own alpha.
#include "filters/edge/sobel.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstddef>

namespace sobel {
namespace {

__m256i widen(const uint8_t* pixels) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels)));
}

__m128i rounded_root(__m256d sum) {
  const __m256d root = _mm256_div_pd(_mm256_sqrt_pd(sum), _mm256_set1_pd(5.66));
  return _mm256_cvttpd_epi32(_mm256_add_pd(root, _mm256_set1_pd(0.5)));
}

// Eight sums of squares (32 bits) to their results.
__m256i rounded_roots(__m256i sums) {
  const __m128i low = rounded_root(_mm256_cvtepi32_pd(_mm256_castsi256_si128(sums)));
  const __m128i high = rounded_root(_mm256_cvtepi32_pd(_mm256_extracti128_si256(sums, 1)));
  return _mm256_set_m128i(high, low);
}

// Four pixels: sixteen results 0..255 in the lane order of widen().
template <int32_t kMode>
__m256i four_pixels(const uint8_t* above, const uint8_t* row, const uint8_t* below) {
  const __m256i u0 = widen(above), u1 = widen(above + 4), u2 = widen(above + 8);
  const __m256i d0 = widen(below), d1 = widen(below + 4), d2 = widen(below + 8);
  const __m256i m0 = widen(row), m2 = widen(row + 8);
  const __m256i a = _mm256_sub_epi16(_mm256_add_epi16(_mm256_add_epi16(u0, u2), _mm256_slli_epi16(u1, 1)),
                                     _mm256_add_epi16(_mm256_add_epi16(d0, d2), _mm256_slli_epi16(d1, 1)));
  const __m256i b = _mm256_sub_epi16(_mm256_add_epi16(_mm256_add_epi16(u0, d0), _mm256_slli_epi16(m0, 1)),
                                     _mm256_add_epi16(_mm256_add_epi16(u2, d2), _mm256_slli_epi16(m2, 1)));
  if constexpr (kMode == kHorizontal) {
    return _mm256_srli_epi16(_mm256_abs_epi16(a), 2);
  } else if constexpr (kMode == kVertical) {
    return _mm256_srli_epi16(_mm256_abs_epi16(b), 2);
  } else {
    // (a, b) pairs: within each 128-bit half, unpacklo takes the first pixel
    // and unpackhi the second; pack puts them back in that order.
    const __m256i low = _mm256_unpacklo_epi16(a, b);
    const __m256i high = _mm256_unpackhi_epi16(a, b);
    return _mm256_packs_epi32(rounded_roots(_mm256_madd_epi16(low, low)),
                              rounded_roots(_mm256_madd_epi16(high, high)));
  }
}

template <int32_t kMode>
void row(const uint8_t* above, const uint8_t* middle, const uint8_t* below, uint8_t* out, int32_t width) {
  const __m256i alpha = _mm256_set1_epi32(0xFF);  // byte 0 of each pixel
  const auto eight = [&](int32_t x) {
    const size_t at = static_cast<size_t>(x) * 4;
    const __m256i first = four_pixels<kMode>(above + at, middle + at, below + at);
    const __m256i second = four_pixels<kMode>(above + at + 16, middle + at + 16, below + at + 16);
    // packus interleaves the halves: pixels 0 1 4 5 | 2 3 6 7 back to 0 .. 7.
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(first, second), 0xD8);
    const __m256i own = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(middle + at + 4));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at), _mm256_blendv_epi8(bytes, own, alpha));
  };
  int32_t x = 0;
  for (; x + 8 <= width; x += 8) eight(x);
  // The last pixels again with some of their left neighbours: the same
  // bytes, since every read comes from the padded copy.
  if (x < width) eight(width - 8);
}

}  // namespace

void row_avx2(const uint8_t* above, const uint8_t* middle, const uint8_t* below, uint8_t* out, int32_t width,
              int32_t mode) {
  if (width < 8) return row_reference(above, middle, below, out, width, mode);
  switch (mode) {
    case kHorizontal: return row<kHorizontal>(above, middle, below, out, width);
    case kVertical: return row<kVertical>(above, middle, below, out, width);
    case kBoth: return row<kBoth>(above, middle, below, out, width);
    default: return row_reference(above, middle, below, out, width, mode);
  }
}

}  // namespace sobel

#else

namespace sobel {
void row_avx2(const uint8_t* above, const uint8_t* middle, const uint8_t* below, uint8_t* out, int32_t width,
              int32_t mode) {
  row_reference(above, middle, below, out, width, mode);
}
}  // namespace sobel

#endif
