// The grey value of a pixel, as greyscale.plugin and sample.plugin compute it,
// and the row kernels that apply it: the plain loop, and the same arithmetic
// eight pixels at a time for processors with AVX2 and FMA.
//
// Three rules:
// - Average: (R + G + B) div 3, integer only.
// - WeightedFused (greyscale's "Equal"): t = G * 0.59; t = R * 0.3 + t;
//   t = B * 0.11 + t, the last two steps fused multiply-adds in single
//   precision, then truncated.
// - WeightedRounded (sample's "Equal"): t = R * 0.3; t = t + G * 0.59;
//   t = t + B * 0.11, every operation rounded on its own, then truncated.
// 0.3f + 0.59f + 0.11f lies just below 1, so a grey pixel does not always
// keep its value under the weighted rules: 42 of the 256 grey values drop by
// one with the fused steps (7 gives 6, 249 gives 248), 48 with the rounded
// ones. That is what the system computes.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "frame/options.h"
#include "frame/records.h"

namespace grey {

// The panel's option: the "Select Mode" radio in slot 0 of a one-slot panel.
// Entry 0 is the plain average, any other mode the weighted sum. No active
// entry is given, so "Normal" is active at first.
inline constexpr LONG kModeNormal = 0;
inline constexpr CONST_STRPTR kModeEntries[] = {"Normal", "Equal", nullptr};
inline constexpr frame::Option kMode{.slot = 0,
                                     .kind = frame::OptionKind::Radio,
                                     .initial = kModeNormal,
                                     .entries = kModeEntries,
                                     .title = "Select Mode"};
inline constexpr frame::Option kOptions[] = {kMode};
inline constexpr int32_t kSlotCount = 1;

}  // namespace grey

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define GREY_HAVE_X86 1
#endif

// Single precision must mean single precision, not a wider register format.
static_assert(FLT_EVAL_METHOD == 0, "the grey value is computed in single precision");

namespace grey {

enum class Rule { Average, WeightedFused, WeightedRounded };

inline constexpr float kRedWeight = 0.3f;     // 0x3E99999A
inline constexpr float kGreenWeight = 0.59f;  // 0x3F170A3D
inline constexpr float kBlueWeight = 0.11f;   // 0x3DE147AE

template <Rule R>
inline uint8_t value(uint8_t red, uint8_t green, uint8_t blue) {
  if constexpr (R == Rule::Average) {
    return static_cast<uint8_t>((red + green + blue) / 3);
  } else if constexpr (R == Rule::WeightedFused) {
    float t = static_cast<float>(green) * kGreenWeight;
    t = std::fmaf(static_cast<float>(red), kRedWeight, t);
    t = std::fmaf(static_cast<float>(blue), kBlueWeight, t);
    return static_cast<uint8_t>(static_cast<int32_t>(t));
  } else {
    float t = static_cast<float>(red) * kRedWeight;
    t = t + static_cast<float>(green) * kGreenWeight;
    t = t + static_cast<float>(blue) * kBlueWeight;
    return static_cast<uint8_t>(static_cast<int32_t>(t));
  }
}

// A row kernel: `pixels` pixels read from `source`, written to `dest`; alpha
// is copied, the grey value goes to red, green and blue. The two rows do not
// overlap.
using RowKernel = void (*)(const uint8_t* source, uint8_t* dest, int32_t pixels);

// The plain loop.
template <Rule R>
inline void row_reference(const uint8_t* source, uint8_t* dest, int32_t pixels) {
  for (int32_t x = 0; x < pixels; ++x) {
    const uint8_t* s = source + static_cast<size_t>(x) * kPixelBytes;
    uint8_t* d = dest + static_cast<size_t>(x) * kPixelBytes;
    d[kAlpha] = s[kAlpha];
    const uint8_t g = value<R>(s[kRed], s[kGreen], s[kBlue]);
    d[kRed] = g;
    d[kGreen] = g;
    d[kBlue] = g;
  }
}

#ifdef GREY_HAVE_X86

inline bool can_use_avx2_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// Eight pixels per step. A pixel loaded as a little-endian word holds alpha in
// bits 0..7, red 8..15, green 16..23, blue 24..31; the same arithmetic as the
// plain loop is done on each lane: the fused steps are single-precision FMA
// instructions, the rounded ones separate multiplies and adds, and the
// average's division by 3 is (sum * 0xAAAB) >> 17, exact for sums below 2^17.
template <Rule R>
[[gnu::target("avx2,fma")]] inline void row_avx2(const uint8_t* source, uint8_t* dest, int32_t pixels) {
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
  row_reference<R>(source + static_cast<size_t>(x) * 4, dest + static_cast<size_t>(x) * 4, pixels - x);
}

#endif

// The kernel of each rule, chosen once by what the processor can do.
struct Kernels {
  RowKernel average = row_reference<Rule::Average>;
  RowKernel weighted_fused = row_reference<Rule::WeightedFused>;
  RowKernel weighted_rounded = row_reference<Rule::WeightedRounded>;
};

inline Kernels choose_kernels() {
  Kernels kernels;
#ifdef GREY_HAVE_X86
  if (can_use_avx2_fma()) {
    kernels.average = row_avx2<Rule::Average>;
    kernels.weighted_fused = row_avx2<Rule::WeightedFused>;
    kernels.weighted_rounded = row_avx2<Rule::WeightedRounded>;
  }
#endif
  return kernels;
}

}  // namespace grey
