// Sobel on AVX2: eight pixels per step, each widened to four 16-bit lanes
// (A, R, G, B), where both differences are exact. "Both" squares and adds
// them in 32 bits and finds the rounded root with whole numbers (see
// rounded_roots); the alpha lanes are computed along and replaced by the
// pixel's own alpha.
#include "sobel.h"

#include <immintrin.h>

#include <cstddef>

namespace sobel {
namespace {

__m256i widen(const uint8_t* pixels) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels)));
}

// 10000 s for sums s, in 64 bits: even lanes, then odd lanes.
struct Scaled {
  __m256i even, odd;
};
Scaled scaled(__m256i s) {
  const __m256i k10000 = _mm256_set1_epi64x(10000);
  return {_mm256_mul_epu32(s, k10000), _mm256_mul_epu32(_mm256_srli_epi64(s, 32), k10000)};
}

// Where 10000 s >= 80089 m^2, for odd m (|m| < 2^10): exact in 64 bits.
__m256i at_least(const Scaled& s, __m256i m) {
  const __m256i square = _mm256_mullo_epi32(m, m);
  const __m256i k80089 = _mm256_set1_epi64x(80089);
  const __m256i below_even = _mm256_cmpgt_epi64(_mm256_mul_epu32(square, k80089), s.even);
  const __m256i below_odd = _mm256_cmpgt_epi64(_mm256_mul_epu32(_mm256_srli_epi64(square, 32), k80089), s.odd);
  return _mm256_xor_si256(_mm256_blend_epi32(below_even, below_odd, 0xAA), _mm256_set1_epi32(-1));
}

// sqrt(s) / 5.66 + 0.5 truncated, for sums of squares s = A^2 + B^2, with the
// bytes of the filter's double-precision steps and no division. Since
// 5.66^2 = 80089 / 2500, the result reaches j exactly when
// 10000 s >= 80089 (2j - 1)^2. No whole s lies on such a boundary (the odd
// square would need the factor 10000) and the nearest lies 1e-4 from one, far
// beyond the rounding of the double steps, so both give the same whole
// number for every sum (the tests try them all). A single-precision root,
// lowered by more than its own error, gives that number or one less; one
// exact comparison settles which.
__m256i rounded_roots(__m256i sums) {
  const __m256 root = _mm256_sqrt_ps(_mm256_cvtepi32_ps(sums));
  const __m256i guess = _mm256_cvttps_epi32(
      _mm256_add_ps(_mm256_mul_ps(root, _mm256_set1_ps(1.0f / 5.66f)), _mm256_set1_ps(0.5f - 2.5e-4f)));
  const __m256i next = _mm256_add_epi32(_mm256_add_epi32(guess, guess), _mm256_set1_epi32(1));
  return _mm256_sub_epi32(guess, at_least(scaled(sums), next));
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
    return _mm256_packs_epi32(rounded_roots(_mm256_madd_epi16(low, low)), rounded_roots(_mm256_madd_epi16(high, high)));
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

void roots_avx2(const int32_t* sums, int32_t* roots, int32_t count) {
  for (int32_t i = 0; i + 8 <= count; i += 8) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(roots + i), rounded_roots(s));
  }
}

void row_avx2(const uint8_t* above, const uint8_t* middle, const uint8_t* below, uint8_t* out, int32_t width,
              int32_t mode) {
  if (width < 8) return row_reference(above, middle, below, out, width, mode);
  switch (mode) {
    case kHorizontal:
      return row<kHorizontal>(above, middle, below, out, width);
    case kVertical:
      return row<kVertical>(above, middle, below, out, width);
    case kBoth:
      return row<kBoth>(above, middle, below, out, width);
    default:
      return row_reference(above, middle, below, out, width, mode);
  }
}

}  // namespace sobel
