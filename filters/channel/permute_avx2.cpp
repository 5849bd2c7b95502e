// The channel permutation on AVX2. Nothing inline of permute.h is used here,
// so no code built for AVX2 can stand in for the plain build's at link time.
#include <immintrin.h>

#include "permute.h"

namespace permute {

// Eight pixels per step: the shuffle picks each result byte from its source
// byte within the pixel (a control byte with its top bit set gives 0).
int32_t groups_avx2(const uint8_t* source, uint8_t* dest, int32_t pixels, const ByteMap& map) {
  alignas(32) uint8_t control[32];
  alignas(32) uint8_t flip[32];
  for (int i = 0; i < 32; ++i) {
    const int byte = i % kPixelBytes;
    const int pixel_start = i % 16 - byte;  // the shuffle works within each 16-byte half
    control[i] = map.source[byte] < 0 ? 0x80 : static_cast<uint8_t>(pixel_start + map.source[byte]);
    flip[i] = map.flip[byte];
  }
  const __m256i shuffle = _mm256_load_si256(reinterpret_cast<const __m256i*>(control));
  const __m256i mask = _mm256_load_si256(reinterpret_cast<const __m256i*>(flip));
  int32_t x = 0;
  for (; x + 8 <= pixels; x += 8) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + static_cast<size_t>(x) * 4));
    const __m256i out = _mm256_xor_si256(_mm256_shuffle_epi8(in, shuffle), mask);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest + static_cast<size_t>(x) * 4), out);
  }
  return x;
}

}  // namespace permute
