// The randomize's row of one pass: the reference loop of its definition, and
// the fast one that must give the same bytes and leave the generator in the same
// state.
//
// The row reads the padded copy made at the start of the pass: (w + 2) pixels
// a row, the rectangle's row py at padded row py, column x at padded column
// x + 1, with a one-pixel border around it. One draw per pixel, d = n mod 10:
// 8 or 9 takes the right neighbour, 6 or 7 the left, 4 or 5 the upper, 2 or 3
// the lower, 0 or 1 keeps the pixel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "noise/random_generator.h"
#include "frame/options.h"
#include "frame/records.h"

// The panel's option: the "Iterations" slider shows 1..10 and starts at 1;
// a read is not held to it (nothing divides by it, and below 1 no pass runs).
namespace randomize {
inline constexpr frame::Option kIterations{.slot = 0,
                                           .kind = frame::OptionKind::Slider,
                                           .label = "Iterations",
                                           .slider = {1, 10},
                                           .initial = 1,
                                           .horizontal = true};
inline constexpr int32_t kLabelSlot = 1;  // the "Iterations" text above the slider
inline constexpr int32_t kSlotCount = 2;
}  // namespace randomize

// The reference loop.
inline void randomize_row_reference(const uint8_t* padded, int32_t w, int32_t py, RandomGenerator& random,
                                    uint8_t* row) {
  const size_t stride = (static_cast<size_t>(w) + 2) * kPixelBytes;
  for (int32_t x = 0; x < w; ++x) {
    const uint8_t* centre = padded + static_cast<size_t>(py) * stride + static_cast<size_t>(x + 1) * kPixelBytes;
    const uint32_t d = random.next() % 10;
    const uint8_t* source = nullptr;
    if (d >= 8) {
      source = centre + kPixelBytes;  // right
    } else if (d >= 6) {
      source = centre - kPixelBytes;  // left
    } else if (d >= 4) {
      source = centre - stride;  // upper
    } else if (d >= 2) {
      source = centre + stride;  // lower
    }
    if (source != nullptr) std::memcpy(row + static_cast<size_t>(x) * kPixelBytes, source, kPixelBytes);
  }
}

// The fast loops, without a branch per pixel: a kept pixel is written back
// from the padded copy, which holds it as it was at the start of the pass
// (nothing else writes it during the pass), so the outcome picks one of five
// positions. Several draws at a time come from one state by jumps of one to
// several steps, so that they need not wait for each other.
//
// The fastest of these rows the granted processor level allows (frame/cpu.h).
using RandomizeRow = void (*)(const uint8_t* padded, int32_t w, int32_t py, RandomGenerator& random, uint8_t* row);
RandomizeRow randomize_row_kernel();

// Written for AVX2, eight pixels at a time, behind can_use_avx2.
void randomize_row_avx2(const uint8_t* padded, int32_t w, int32_t py, RandomGenerator& random, uint8_t* row);

// The fast row of the plain build.
inline void randomize_row(const uint8_t* padded, int32_t w, int32_t py, RandomGenerator& random, uint8_t* row) {
  static constexpr int kLanes = 4;
  static constexpr RandomGenerator::Jump kJumps[kLanes] = {RandomGenerator::jump(1), RandomGenerator::jump(2),
                                                           RandomGenerator::jump(3), RandomGenerator::jump(4)};
  const auto stride = static_cast<ptrdiff_t>(w) + 2;
  // In pixels from the centre, by d / 2: keep, lower, upper, left, right.
  const ptrdiff_t offsets[5] = {0, stride, -stride, -1, 1};
  const uint8_t* centre = padded + (static_cast<ptrdiff_t>(py) * stride + 1) * kPixelBytes;
  uint32_t state = random.state();
  for (int32_t x = 0; x < w; x += kLanes) {
    const int lanes = w - x < kLanes ? w - x : kLanes;
    for (int k = 0; k < lanes; ++k) {
      const uint32_t d = RandomGenerator::reduce(kJumps[k](state)) % 10;
      const ptrdiff_t at = static_cast<ptrdiff_t>(x + k) + offsets[d >> 1];
      std::memcpy(row + static_cast<size_t>(x + k) * kPixelBytes, centre + at * kPixelBytes, kPixelBytes);
    }
    state = kJumps[lanes - 1](state);
  }
  random.seed(state);
}
