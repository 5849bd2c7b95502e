// The colour correction of tint.plugin: each of red, green and blue changes by
// a percentage of its own value, v + v * p / 100 in integer arithmetic with
// the quotient truncated toward zero (-350 / 100 is -3), then limited to 255
// (with p in -100..100 the sum is never negative). The plain loop, and the
// same arithmetic on 16-bit lanes for processors with AVX2.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/options.h"
#include "frame/records.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TINT_HAVE_X86 1
#endif

namespace tint {

inline constexpr int32_t kMinPercent = -100;
inline constexpr int32_t kMaxPercent = 100;

// The panel's options: a slider per channel, each starting at 0, each beside
// the colour field that names it; no read leaves the range.
constexpr frame::Option percent_option(int32_t slot, CONST_STRPTR label) {
  return {.slot = slot,
          .kind = frame::OptionKind::Slider,
          .label = label,
          .range = {kMinPercent, kMaxPercent},
          .initial = 0,
          .states_initial = true,
          .fix_width = 100};
}
inline constexpr frame::Option kRedPercent = percent_option(0, "Red");
inline constexpr frame::Option kGreenPercent = percent_option(1, "Green");
inline constexpr frame::Option kBluePercent = percent_option(2, "Blue");
inline constexpr frame::Option kOptions[] = {kRedPercent, kGreenPercent, kBluePercent};
inline constexpr int32_t kFieldSlots = 3;  // the colour fields of red, green, blue
inline constexpr int32_t kSlotCount = 6;

// The percentages of red, green and blue, each within kMinPercent..kMaxPercent.
struct Options {
  int32_t percent[3] = {0, 0, 0};
};

// A row kernel: `pixels` pixels read from `source`, written to `dest`; the
// two rows do not overlap.
using RowKernel = void (*)(const uint8_t* source, uint8_t* dest, int32_t pixels, const Options& options);

inline uint8_t corrected(uint8_t value, int32_t percent) {
  int32_t n = value + value * percent / 100;
  if (n >= 255) n = 255;
  if (n < 0) n = 0;
  return static_cast<uint8_t>(n);
}

// The plain loop.
inline void row_reference(const uint8_t* source, uint8_t* dest, int32_t pixels, const Options& options) {
  for (int32_t x = 0; x < pixels; ++x) {
    const uint8_t* s = source + static_cast<size_t>(x) * kPixelBytes;
    uint8_t* d = dest + static_cast<size_t>(x) * kPixelBytes;
    d[kAlpha] = s[kAlpha];
    for (int channel = 0; channel < 3; ++channel) {
      d[kRed + channel] = corrected(s[kRed + channel], options.percent[channel]);
    }
  }
}

#ifdef TINT_HAVE_X86

inline bool can_use_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

inline constexpr uint16_t kReciprocal100 = 41944;  // ceil(2^22 / 100)

// v + v * p / 100 on sixteen 16-bit lanes, before the limit.
[[gnu::target("avx2")]] inline __m256i correct_lanes(__m256i values, __m256i magnitude, __m256i sign) {
  const __m256i product = _mm256_mullo_epi16(values, magnitude);
  const __m256i reciprocal = _mm256_set1_epi16(static_cast<short>(kReciprocal100));
  const __m256i quotient = _mm256_srli_epi16(_mm256_mulhi_epu16(product, reciprocal), 6);
  return _mm256_add_epi16(values, _mm256_sign_epi16(quotient, sign));
}

// Eight pixels per step, one 16-bit lane per byte. The quotient is taken of
// the magnitude, v * |p| <= 25500, as (v * |p| * 41944) >> 22, which is
// floor(v * |p| / 100) for every product below 43690; its sign is then that
// of p, which is truncation toward zero. Alpha's lane has the percentage 0 and
// so keeps its value; the pack limits the sums to 255.
[[gnu::target("avx2")]] inline void row_avx2(const uint8_t* source, uint8_t* dest, int32_t pixels,
                                             const Options& options) {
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
  row_reference(source + static_cast<size_t>(x) * 4, dest + static_cast<size_t>(x) * 4, pixels - x, options);
}

#endif

// The kernel, chosen once by what the processor can do.
inline RowKernel choose_kernel() {
  RowKernel kernel = row_reference;
#ifdef TINT_HAVE_X86
  if (can_use_avx2()) kernel = row_avx2;
#endif
  return kernel;
}

}  // namespace tint
