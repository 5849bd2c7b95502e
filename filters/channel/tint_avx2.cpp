// Tint's colour correction on AVX2. Nothing inline of tint.h is used here, so
// no code built for AVX2 can stand in for the plain build's at link time.
#include <immintrin.h>

#include "tint.h"

namespace tint {
namespace {

constexpr uint16_t kReciprocal100 = 41944;  // ceil(2^22 / 100)

// v + v * p / 100 on sixteen 16-bit lanes, before the limit.
__m256i correct_lanes(__m256i values, __m256i magnitude, __m256i sign) {
  const __m256i product = _mm256_mullo_epi16(values, magnitude);
  const __m256i reciprocal = _mm256_set1_epi16(static_cast<short>(kReciprocal100));
  const __m256i quotient = _mm256_srli_epi16(_mm256_mulhi_epu16(product, reciprocal), 6);
  return _mm256_add_epi16(values, _mm256_sign_epi16(quotient, sign));
}

}  // namespace

// Eight pixels per step, one 16-bit lane per byte. The quotient is taken of
// the magnitude, v * |p| <= 25500, as (v * |p| * 41944) >> 22, which is
// floor(v * |p| / 100) for every product below 43690; its sign is then that
// of p, which is truncation toward zero. Alpha's lane has the percentage 0 and
// so keeps its value; the pack limits the sums to 255.
int32_t groups_avx2(const uint8_t* source, uint8_t* dest, int32_t pixels, const Options& options) {
  alignas(32) int16_t magnitudes[16];
  alignas(32) int16_t signs[16];
  for (int i = 0; i < 16; ++i) {
    const int byte = i % kPixelBytes;
    const int32_t p = byte == kAlpha ? 0 : options.percent[byte - kRed];
    magnitudes[i] = static_cast<int16_t>(p < 0 ? -p : p);
    signs[i] = static_cast<int16_t>(p);
  }
  const __m256i magnitude = _mm256_load_si256(reinterpret_cast<const __m256i*>(magnitudes));
  const __m256i sign = _mm256_load_si256(reinterpret_cast<const __m256i*>(signs));
  const __m256i zero = _mm256_setzero_si256();
  int32_t x = 0;
  for (; x + 8 <= pixels; x += 8) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + static_cast<size_t>(x) * 4));
    const __m256i low = correct_lanes(_mm256_unpacklo_epi8(in, zero), magnitude, sign);
    const __m256i high = correct_lanes(_mm256_unpackhi_epi8(in, zero), magnitude, sign);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest + static_cast<size_t>(x) * 4), _mm256_packus_epi16(low, high));
  }
  return x;
}

}  // namespace tint
