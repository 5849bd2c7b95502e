// Pictures and oracles for the plug-ins that move pixels about: a set clock
// (the random filters seed from it), an image whose every pixel says where it
// came from, the reference loop applied to a copy of the rectangle as the oracle,
// and random rectangles with the edge cases among them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "frame/records.h"
#include "platform/host.h"
#include "support/recording_host.h"

namespace test_support {

inline void set_clock(LONG minute, LONG tick) {
  struct DateStamp stamp {
    16000, minute, tick
  };
  platform::set_clock(stamp);
}

// An opaque pixel that names its position: red and green are the low bytes of
// x and y, blue their high nibbles. 0x00000000 is never a position.
struct Where {
  int32_t x;
  int32_t y;
  bool operator==(const Where&) const = default;
};

inline void fill_positions(test_support::TestImage& image) {
  for (int32_t y = 0; y < image.height(); ++y) {
    for (int32_t x = 0; x < image.width(); ++x) {
      image.set(x, y, 255, static_cast<uint8_t>(x), static_cast<uint8_t>(y),
                static_cast<uint8_t>(((x >> 8) & 0x0F) | ((y >> 4) & 0xF0)));
    }
  }
}

// The position a pixel names; none for a blank pixel.
inline std::optional<Where> where(const uint8_t* pixel) {
  if (pixel[kAlpha] == 0) return std::nullopt;
  return Where{pixel[kRed] | ((pixel[kBlue] & 0x0F) << 8), pixel[kGreen] | ((pixel[kBlue] & 0xF0) << 4)};
}

// One row of a reference loop: row r of the w x h copy of the rectangle into out.
using RowFilter = std::function<void(const uint8_t* copy, int32_t w, int32_t h, int32_t r, uint8_t* out)>;

// The oracle: the image's bytes with the rectangle filtered row by row from a
// copy of it.
inline std::vector<uint8_t> filtered(std::vector<uint8_t> bytes, int32_t width, const PixelRect& rect,
                                     const RowFilter& row) {
  const int32_t w = rect.right - rect.left;
  const int32_t h = rect.bottom - rect.top;
  std::vector<uint8_t> copy(static_cast<size_t>(w) * h * kPixelBytes);
  for (int32_t r = 0; r < h; ++r) {
    std::memcpy(copy.data() + static_cast<size_t>(r) * w * kPixelBytes,
                bytes.data() + (static_cast<size_t>(rect.top + r) * width + rect.left) * kPixelBytes,
                static_cast<size_t>(w) * kPixelBytes);
  }
  for (int32_t r = 0; r < h; ++r) {
    row(copy.data(), w, h, r, bytes.data() + (static_cast<size_t>(rect.top + r) * width + rect.left) * kPixelBytes);
  }
  return bytes;
}

// Random rectangles inside a width x height image, the whole image and its
// edges among them.
inline std::vector<PixelRect> rects_for(int32_t width, int32_t height, uint32_t seed) {
  std::vector<PixelRect> rects = {{0, 0, width, height}, {0, 0, 1, 1}, {width - 1, height - 1, width, height}};
  uint32_t state = seed;
  auto below = [&state](int32_t n) {
    state = state * 747796405u + 2891336453u;
    return static_cast<int32_t>((state >> 8) % static_cast<uint32_t>(n));
  };
  for (int i = 0; i < 6; ++i) {
    const int32_t left = below(width);
    const int32_t top = below(height);
    rects.push_back({left, top, left + 1 + below(width - left), top + 1 + below(height - top)});
  }
  return rects;
}

}  // namespace test_support
