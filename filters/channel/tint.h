// The colour correction of tint.plugin: each of red, green and blue changes by
// a percentage of its own value, v + v * p / 100 in integer arithmetic with
// the quotient truncated toward zero (-350 / 100 is -3), then limited to 255
// (with p in -100..100 the sum is never negative). The reference loop, and
// the same arithmetic on 16-bit lanes for processors with AVX2.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/records.h"

namespace tint {

inline constexpr int32_t kMinPercent = -100;
inline constexpr int32_t kMaxPercent = 100;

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

// The reference loop.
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

// The same arithmetic on sixteen 16-bit lanes, behind can_use_avx2:
// groups_avx2 does the whole groups of eight pixels and returns how many
// pixels it did (tint_avx2.cpp); row_avx2 finishes the row with the
// reference loop.
int32_t groups_avx2(const uint8_t* source, uint8_t* dest, int32_t pixels, const Options& options);
void row_avx2(const uint8_t* source, uint8_t* dest, int32_t pixels, const Options& options);

// The fastest kernel the granted processor level allows (frame/cpu.h).
RowKernel choose_kernel();

}  // namespace tint
