// The grey rules on AVX2 with FMA. Nothing inline of grey.h is used here, so
// no code built for AVX2 can stand in for the plain build's at link time.
#include <immintrin.h>

#include "grey.h"

namespace grey {

// Eight pixels per step. A pixel loaded as a little-endian word holds alpha in
// bits 0..7, red 8..15, green 16..23, blue 24..31; the same arithmetic as the
// reference loop is done on each lane: the fused steps are single-precision FMA
// instructions, the rounded ones separate multiplies and adds, and the
// average's division by 3 is (sum * 0xAAAB) >> 17, exact for sums below 2^17.
template <Rule R>
int32_t groups_avx2(const uint8_t* source, uint8_t* dest, int32_t pixels) {
  const __m256i low_byte = _mm256_set1_epi32(0xFF);
  // Byte 0 of every word copied to bytes 1, 2 and 3; byte 0 becomes 0.
  const __m256i spread = _mm256_setr_epi8(-128, 0, 0, 0, -128, 4, 4, 4, -128, 8, 8, 8, -128, 12, 12, 12,  //
                                          -128, 0, 0, 0, -128, 4, 4, 4, -128, 8, 8, 8, -128, 12, 12, 12);
  int32_t x = 0;
  for (; x + 8 <= pixels; x += 8) {
    const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + static_cast<size_t>(x) * 4));
    const __m256i red = _mm256_and_si256(_mm256_srli_epi32(words, 8), low_byte);
    const __m256i green = _mm256_and_si256(_mm256_srli_epi32(words, 16), low_byte);
    const __m256i blue = _mm256_srli_epi32(words, 24);
    __m256i grey;
    if constexpr (R == Rule::Average) {
      const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(red, green), blue);
      grey = _mm256_srli_epi16(_mm256_mulhi_epu16(sum, _mm256_set1_epi32(0xAAAB)), 1);
    } else {
      const __m256 r = _mm256_cvtepi32_ps(red);
      const __m256 g = _mm256_cvtepi32_ps(green);
      const __m256 b = _mm256_cvtepi32_ps(blue);
      __m256 t;
      if constexpr (R == Rule::WeightedFused) {
        t = _mm256_mul_ps(g, _mm256_set1_ps(kGreenWeight));
        t = _mm256_fmadd_ps(r, _mm256_set1_ps(kRedWeight), t);
        t = _mm256_fmadd_ps(b, _mm256_set1_ps(kBlueWeight), t);
      } else {
        t = _mm256_mul_ps(r, _mm256_set1_ps(kRedWeight));
        t = _mm256_add_ps(t, _mm256_mul_ps(g, _mm256_set1_ps(kGreenWeight)));
        t = _mm256_add_ps(t, _mm256_mul_ps(b, _mm256_set1_ps(kBlueWeight)));
      }
      grey = _mm256_cvttps_epi32(t);
    }
    const __m256i result = _mm256_or_si256(_mm256_and_si256(words, low_byte), _mm256_shuffle_epi8(grey, spread));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest + static_cast<size_t>(x) * 4), result);
  }
  return x;
}

template int32_t groups_avx2<Rule::Average>(const uint8_t*, uint8_t*, int32_t);
template int32_t groups_avx2<Rule::WeightedFused>(const uint8_t*, uint8_t*, int32_t);
template int32_t groups_avx2<Rule::WeightedRounded>(const uint8_t*, uint8_t*, int32_t);

}  // namespace grey
