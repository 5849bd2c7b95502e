// The channel permutation of permute.plugin and resize.plugin: its options,
// the reference loop, and the same rule as one byte shuffle and one XOR for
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

// The reference loop, step by step as the rule is stated.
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

// The rule as one byte shuffle and one XOR on AVX2, behind can_use_avx2:
// groups_avx2 does the whole groups of eight pixels and returns how many
// pixels it did (permute_avx2.cpp); row_avx2 finishes the row with the
// reference loop.
int32_t groups_avx2(const uint8_t* source, uint8_t* dest, int32_t pixels, const ByteMap& map);
void row_avx2(const uint8_t* source, uint8_t* dest, int32_t pixels, const Options& options);

// The fastest kernel the granted processor level allows (frame/cpu.h).
RowKernel choose_kernel();

}  // namespace permute
