// The channel permutation of permute.plugin and resize.plugin: its options,
// the plain loop, and the same rule as one byte shuffle and one XOR for
// processors with AVX2.
//
// Each source channel, in the order red, green, blue, is written to the output
// channel its target names, so when two sources name the same output the later
// one wins, and an output that no source names is 0. Each inversion flag
// belongs to an output channel and inverts whatever ended up there. A target
// other than 0, 1 or 2 routes nowhere; a flag other than 1 inverts nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/options.h"
#include "frame/records.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PERMUTE_HAVE_X86 1
#endif

namespace permute {

// Channel numbers: 0 red, 1 green, 2 blue, found at byte 1 + number.
struct Options {
  int32_t target[3] = {0, 1, 2};  // output channel of the source red, green, blue
  int32_t invert[3] = {0, 0, 0};  // 1: the output red, green, blue is inverted
};

// The panel's options: for each source channel the cycle of its target,
// starting at the channel itself, and the check mark that inverts the output
// channel, starting cleared. Neither is held to a range: a target other than
// 0, 1 or 2 routes nowhere, a flag other than 1 inverts nothing.
inline constexpr CONST_STRPTR kChannelEntries[] = {"Red", "Green", "Blue", nullptr};

constexpr frame::Option target_option(int32_t channel, CONST_STRPTR label) {
  return {.slot = channel,
          .kind = frame::OptionKind::Cycle,
          .label = label,
          .initial = channel,
          .states_initial = true,
          .entries = kChannelEntries};
}
constexpr frame::Option invert_option(int32_t channel) {
  return {.slot = 6 + channel, .kind = frame::OptionKind::CheckMark, .label = MUIX_L "Inverse"};
}
inline constexpr frame::Option kTargets[3] = {target_option(0, MUIX_R "Red to"), target_option(1, MUIX_R "Green to"),
                                              target_option(2, MUIX_R "Blue to")};
inline constexpr frame::Option kInverts[3] = {invert_option(0), invert_option(1), invert_option(2)};
inline constexpr frame::Option kOptions[] = {kTargets[0], kTargets[1], kTargets[2],
                                             kInverts[0], kInverts[1], kInverts[2]};
// Slots: the cycles, the labels of the rows, the check marks, the "Inverse" texts.
inline constexpr int32_t kLabelSlots = 3;
inline constexpr int32_t kInverseTextSlots = 9;
inline constexpr int32_t kSlotCount = 12;

// A row kernel: `pixels` pixels read from `source`, written to `dest`; the
// two rows do not overlap.
using RowKernel = void (*)(const uint8_t* source, uint8_t* dest, int32_t pixels, const Options& options);

// The plain loop, step by step as the rule is stated.
inline void row_reference(const uint8_t* source, uint8_t* dest, int32_t pixels, const Options& options) {
  for (int32_t x = 0; x < pixels; ++x) {
    const uint8_t* s = source + static_cast<size_t>(x) * kPixelBytes;
    uint8_t* d = dest + static_cast<size_t>(x) * kPixelBytes;
    d[kAlpha] = s[kAlpha];
    d[kRed] = d[kGreen] = d[kBlue] = 0;
    for (int channel = 0; channel < 3; ++channel) {
      const int32_t target = options.target[channel];
      if (target >= 0 && target <= 2) d[kRed + target] = s[kRed + channel];
    }
    for (int channel = 0; channel < 3; ++channel) {
      if (options.invert[channel] == 1) d[kRed + channel] = static_cast<uint8_t>(255 - d[kRed + channel]);
    }
  }
}

// The rule reduced to where each byte of the result comes from (a source
// byte, or none: 0) and what it is XORed with (255 - v flips the bits of v).
struct ByteMap {
  int source[kPixelBytes];
  uint8_t flip[kPixelBytes];
};

inline ByteMap byte_map(const Options& options) {
  ByteMap map{{kAlpha, -1, -1, -1}, {0, 0, 0, 0}};
  for (int channel = 0; channel < 3; ++channel) {
    const int32_t target = options.target[channel];
    if (target >= 0 && target <= 2) map.source[kRed + target] = kRed + channel;
  }
  for (int channel = 0; channel < 3; ++channel) {
    if (options.invert[channel] == 1) map.flip[kRed + channel] = 0xFF;
  }
  return map;
}

#ifdef PERMUTE_HAVE_X86

inline bool can_use_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

// Eight pixels per step: the shuffle picks each result byte from its source
// byte within the pixel (a control byte with its top bit set gives 0).
[[gnu::target("avx2")]] inline void row_avx2(const uint8_t* source, uint8_t* dest, int32_t pixels,
                                             const Options& options) {
  const ByteMap map = byte_map(options);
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
  row_reference(source + static_cast<size_t>(x) * 4, dest + static_cast<size_t>(x) * 4, pixels - x, options);
}

#endif

// The kernel, chosen once by what the processor can do.
inline RowKernel choose_kernel() {
  RowKernel kernel = row_reference;
#ifdef PERMUTE_HAVE_X86
  if (can_use_avx2()) kernel = row_avx2;
#endif
  return kernel;
}

}  // namespace permute
