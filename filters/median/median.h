// The median's options, and its reference loop: the window of each pixel gathered
// into three sample arrays and comb sorted. The plug-in runs the engines of
// median_kernels.h; the reference loop is what they must match byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "median_kernels.h"
#include "frame/options.h"
#include "frame/records.h"

namespace median {

// The panel: slot 1 and 2 the two rows, slot 3 the "Radius" slider (the
// window's side L), slot 4 the "Realtime" check mark; slot 0 stays empty.
inline constexpr frame::Option kSize{.slot = 3,
                                     .kind = frame::OptionKind::Slider,
                                     .label = "Radius",
                                     .range = {kMinSize, kMaxSize},
                                     .initial = 1,
                                     .states_initial = true,
                                     .fix_width = 100};
inline constexpr int32_t kSlotCount = 5;
inline constexpr int32_t kSlotSizeRow = 1;
inline constexpr int32_t kSlotRealtimeRow = 2;
inline constexpr int32_t kSlotRealtime = 4;

static_assert(kAlphaByte == kAlpha && kFirstColourByte == kRed && kRed + 1 == kGreen && kGreen + 1 == kBlue);

// Ascending, signed comparisons. The gap shrinks by 10/13 before each pass,
// 9 and 10 become 11, and passes go on until a pass with gap 1 swaps nothing.
inline void comb_sort(int32_t* values, int32_t n) {
  int32_t gap = n;
  bool swapped = true;
  while (gap > 1 || swapped) {
    gap = gap * 10 / 13;
    if (gap == 9 || gap == 10) gap = 11;
    if (gap < 1) gap = 1;
    swapped = false;
    for (int32_t i = 0; i < n - gap; ++i) {
      if (values[i] > values[i + gap]) {
        const int32_t t = values[i];
        values[i] = values[i + gap];
        values[i + gap] = t;
        swapped = true;
      }
    }
  }
}

// Pixel (x, y) of the image from the copy: each colour channel the median of
// its L x L window (columns x - L/2 .. x - L/2 + L - 1 modulo the width, rows
// likewise modulo the height), the mean of the middle two truncated for even
// L; alpha its own. `samples` holds 3 L x L values.
inline void median_pixel_reference(const uint8_t* copy, uint8_t* image, int32_t width, int32_t height, int32_t size,
                                   int32_t x, int32_t y, int32_t* samples) {
  const int32_t n = size * size;
  const int32_t h = size / 2;
  int32_t* channel[3] = {samples, samples + n, samples + 2 * n};
  for (int32_t i = 0; i < size; ++i) {
    const int32_t cx = ((x - h + i) % width + width) % width;
    for (int32_t j = 0; j < size; ++j) {
      const int32_t cy = ((y - h + j) % height + height) % height;
      const uint8_t* p =
          copy + (static_cast<size_t>(cy) * static_cast<size_t>(width) + static_cast<size_t>(cx)) * kPixelBytes;
      for (int c = 0; c < 3; ++c) channel[c][i * size + j] = p[kRed + c];
    }
  }
  const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * kPixelBytes;
  image[at + kAlpha] = copy[at + kAlpha];
  const int32_t m = n / 2;
  for (int c = 0; c < 3; ++c) {
    comb_sort(channel[c], n);
    const int32_t value = n % 2 == 1 ? channel[c][m] : (channel[c][m - 1] + channel[c][m]) / 2;
    image[at + kRed + c] = static_cast<uint8_t>(value);
  }
}

// The reference loop over a band, column by column.
inline void median_reference(const uint8_t* copy, uint8_t* image, int32_t width, int32_t height, int32_t size,
                             const Band& band, int32_t* samples) {
  for (int32_t x = band.left; x < band.right; ++x) {
    for (int32_t y = band.top; y < band.bottom; ++y)
      median_pixel_reference(copy, image, width, height, size, x, y, samples);
  }
}

}  // namespace median
