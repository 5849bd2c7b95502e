// The reference row of Sobel and the choice of kernel.
#include <cmath>
#include <cstddef>
#include <cstdlib>

#include "sobel.h"
#include "frame/cpu.h"

namespace sobel {

// Pixel x of the output comes from the 3 x 3 window centred on padded column x + 1, so all three
// input rows must hold width + 2 pixels.
void row_reference(const uint8_t* above, const uint8_t* row, const uint8_t* below, uint8_t* out, int32_t width,
                   int32_t mode) {
  const bool rows = mode == kHorizontal || mode == kBoth;
  const bool columns = mode == kVertical || mode == kBoth;
  for (int32_t x = 0; x < width; ++x) {
    const uint8_t* u = above + static_cast<size_t>(x) * 4;  // padded columns x .. x + 2
    const uint8_t* m = row + static_cast<size_t>(x) * 4;
    const uint8_t* d = below + static_cast<size_t>(x) * 4;
    uint8_t* p = out + static_cast<size_t>(x) * 4;
    for (int ch = 1; ch <= 3; ++ch) {
      const int32_t a = rows ? (u[ch] + 2 * u[4 + ch] + u[8 + ch]) - (d[ch] + 2 * d[4 + ch] + d[8 + ch]) : 0;
      const int32_t b = columns ? (u[ch] + 2 * m[ch] + d[ch]) - (u[8 + ch] + 2 * m[8 + ch] + d[8 + ch]) : 0;
      if (mode == kBoth) {
        // Neither difference exceeds 4 * 255 = 1020 in size, so the root stays below 1443 and the
        // rounded quotient within 255.
        p[ch] = static_cast<uint8_t>(std::sqrt(static_cast<double>(a * a + b * b)) / 5.66 + 0.5);
      } else {
        // The unused direction is 0 here, so -1020 gives 255.
        p[ch] = static_cast<uint8_t>(std::abs((a + b) / 4));
      }
    }
    // Byte 0 is copied unfiltered from the centre pixel.
    p[0] = m[4];
  }
}

RowKernel row_kernel() {
#if defined(PLUGHOST_ISA_BUILDS)
  if (frame::can_use_avx2()) return row_avx2;
#endif
  return row_reference;
}

}  // namespace sobel
