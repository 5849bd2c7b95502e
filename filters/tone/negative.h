// The negative's row kernel, and the reference loop it must match byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame/records.h"

// The reference loop: each colour byte becomes 255 minus its value.
inline void negative_row_reference(uint8_t* row, int32_t pixels) {
  for (int32_t x = 0; x < pixels; ++x) {
    uint8_t* p = row + static_cast<size_t>(x) * kPixelBytes;
    p[kRed] = static_cast<uint8_t>(255 - p[kRed]);
    p[kGreen] = static_cast<uint8_t>(255 - p[kGreen]);
    p[kBlue] = static_cast<uint8_t>(255 - p[kBlue]);
  }
}

// The same as one XOR per pixel: 255 - v flips the eight bits of v. The mask is
// laid out from bytes, so it needs no knowledge of the machine's byte order.
inline void negative_row(uint8_t* row, int32_t pixels) {
  static constexpr uint8_t kMaskBytes[kPixelBytes] = {0x00, 0xFF, 0xFF, 0xFF};
  uint32_t mask;
  std::memcpy(&mask, kMaskBytes, sizeof mask);
  for (int32_t x = 0; x < pixels; ++x) {
    uint32_t pixel;
    std::memcpy(&pixel, row + static_cast<size_t>(x) * kPixelBytes, sizeof pixel);
    pixel ^= mask;
    std::memcpy(row + static_cast<size_t>(x) * kPixelBytes, &pixel, sizeof pixel);
  }
}
