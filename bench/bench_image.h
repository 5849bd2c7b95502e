// The 12-megapixel image every benchmark row works on: the repository's
// photograph scaled to 4000 x 3000 by a fixed bilinear rule, so every run and
// every peer sees the same pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "frame/records.h"

namespace bench {

constexpr int32_t kImageWidth = 4000;
constexpr int32_t kImageHeight = 3000;
constexpr size_t kImageBytes = size_t{kImageWidth} * kImageHeight * kPixelBytes;

// Two AllocVec buffers of kImageBytes: the scaled photograph, never changed
// after it is made, and a working copy that filters and limits run on.
// Made on first use and kept for the whole run.
class BenchImage {
 public:
  static BenchImage& get();

  const uint8_t* original() const { return original_; }
  uint8_t* work() { return work_; }
  // Puts the photograph back into the working copy.
  void restore();
  // A host record over the working copy, as the host hands it to a plug-in.
  HostImage host_image();

 private:
  BenchImage();
  uint8_t* original_;
  uint8_t* work_;
};

// Scales ARGB bytes with pixel centres aligned and weights in 1/256 steps, in
// integer arithmetic only, so the result does not depend on the compiler.
void scale_bilinear(const uint8_t* source, int32_t source_width, int32_t source_height, uint8_t* target,
                    int32_t target_width, int32_t target_height);

// Writes the image as PNG, for the peers to read the very same pixels.
void write_bench_image(const std::string& path);

}  // namespace bench
