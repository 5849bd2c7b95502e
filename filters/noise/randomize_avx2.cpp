// The randomize's row written for AVX2, eight pixels at a time; compiled with
// -mavx2 and reached only behind can_use_avx2. Of the inline code shared with
// the plain build it uses only the generator's two accessors, which hold no
// vector instruction, so no AVX2 code can stand in for plain code at link time.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "randomize.h"

namespace {

constexpr int kLanes = 8;

struct Lanes {
  alignas(32) uint32_t mul[kLanes];
  alignas(32) uint32_t add[kLanes];
  RandomGenerator::Jump jump[kLanes + 1];  // jump[n]: n steps
};

constexpr Lanes make_lanes() {
  Lanes lanes{};
  for (int k = 0; k <= kLanes; ++k) lanes.jump[k] = RandomGenerator::jump(k);
  for (int k = 0; k < kLanes; ++k) {
    lanes.mul[k] = lanes.jump[k + 1].mul;
    lanes.add[k] = lanes.jump[k + 1].add;
  }
  return lanes;
}

constexpr Lanes kLanesOf = make_lanes();

// The eight draws after `state`, reduced modulo 2^31 - 1 and then modulo 10,
// halved: 0 keep, 1 lower, 2 upper, 3 left, 4 right.
__m256i outcomes(uint32_t state) {
  const __m256i modulus = _mm256_set1_epi32(0x7FFFFFFF);
  const __m256i s =
      _mm256_add_epi32(_mm256_mullo_epi32(_mm256_set1_epi32(static_cast<int>(state)),
                                          _mm256_load_si256(reinterpret_cast<const __m256i*>(kLanesOf.mul))),
                       _mm256_load_si256(reinterpret_cast<const __m256i*>(kLanesOf.add)));
  // The top bit folded onto the other 31, then one subtraction where the sum
  // reaches the modulus (the unsigned minimum picks it).
  __m256i n = _mm256_add_epi32(_mm256_and_si256(s, modulus), _mm256_srli_epi32(s, 31));
  n = _mm256_min_epu32(n, _mm256_sub_epi32(n, modulus));
  // n / 10 as (n x 0xCCCCCCCD) >> 35, in the even and the odd lanes.
  const __m256i magic = _mm256_set1_epi32(static_cast<int>(0xCCCCCCCDu));
  const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(n, magic), 35);
  const __m256i odd = _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(n, 32), magic), 35);
  const __m256i q = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
  const __m256i d = _mm256_sub_epi32(n, _mm256_add_epi32(_mm256_slli_epi32(q, 3), _mm256_slli_epi32(q, 1)));
  return _mm256_srli_epi32(d, 1);
}

}  // namespace

void randomize_row_avx2(const uint8_t* padded, int32_t w, int32_t py, RandomGenerator& random, uint8_t* row) {
  const ptrdiff_t stride = (static_cast<ptrdiff_t>(w) + 2) * kPixelBytes;
  const uint8_t* centre = padded + static_cast<ptrdiff_t>(py) * stride + kPixelBytes;
  const ptrdiff_t moves[4] = {stride, -stride, -kPixelBytes, kPixelBytes};  // lower, upper, left, right
  uint32_t state = random.state();
  for (int32_t x = 0; x < w; x += kLanes) {
    const int lanes = w - x < kLanes ? w - x : kLanes;
    const uint8_t* at = centre + static_cast<ptrdiff_t>(x) * kPixelBytes;
    // A short block reads and writes only its own lanes: the last row's
    // neighbours end with the padded copy.
    const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(lanes), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const auto load = [&](const uint8_t* p) {
      return lanes == kLanes ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))
                             : _mm256_maskload_epi32(reinterpret_cast<const int*>(p), mask);
    };
    const __m256i outcome = outcomes(state);
    __m256i pixels = load(at);
    for (int k = 0; k < 4; ++k) {
      const __m256i chosen = _mm256_cmpeq_epi32(outcome, _mm256_set1_epi32(k + 1));
      pixels = _mm256_blendv_epi8(pixels, load(at + moves[k]), chosen);
    }
    uint8_t* out = row + static_cast<ptrdiff_t>(x) * kPixelBytes;
    if (lanes == kLanes) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), pixels);
    } else {
      _mm256_maskstore_epi32(reinterpret_cast<int*>(out), mask, pixels);
    }
    state = kLanesOf.jump[lanes](state);
  }
  random.seed(state);
}
