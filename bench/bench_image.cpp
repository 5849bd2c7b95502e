#include "bench/bench_image.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "host/engine/image_io.h"
#include "platform/host.h"

namespace bench {

namespace {

// Where the destination index i samples the source axis of n pixels: the left
// neighbour and the right one's weight in 1/256.
struct Tap {
  int32_t index;
  int32_t weight;
};

std::vector<Tap> taps(int32_t source_size, int32_t target_size) {
  std::vector<Tap> out(static_cast<size_t>(target_size));
  const int64_t last = int64_t{source_size - 1} * 256;
  for (int32_t i = 0; i < target_size; ++i) {
    // The centre of target pixel i in source pixels, times 256, minus half a pixel.
    const int64_t position = ((2 * int64_t{i} + 1) * source_size * 256) / (2 * int64_t{target_size}) - 128;
    const int64_t clamped = std::clamp<int64_t>(position, 0, last);
    out[static_cast<size_t>(i)] = {static_cast<int32_t>(clamped >> 8), static_cast<int32_t>(clamped & 255)};
  }
  return out;
}

uint8_t* alloc_image() {
  auto* block = static_cast<uint8_t*>(AllocVec(static_cast<ULONG>(kImageBytes), MEMF_ANY, platform::sys_base()));
  if (block == nullptr) throw std::runtime_error("bench image: AllocVec of 48 MB failed");
  return block;
}

}  // namespace

void scale_bilinear(const uint8_t* source, int32_t source_width, int32_t source_height, uint8_t* target,
                    int32_t target_width, int32_t target_height) {
  const std::vector<Tap> columns = taps(source_width, target_width);
  const std::vector<Tap> rows = taps(source_height, target_height);
  const auto pixel = [&](int32_t x, int32_t y) {
    return source + (static_cast<size_t>(y) * static_cast<size_t>(source_width) + static_cast<size_t>(x)) * kPixelBytes;
  };
  uint8_t* out = target;
  for (const Tap& row : rows) {
    const int32_t y1 = std::min(row.index + 1, source_height - 1);
    for (const Tap& column : columns) {
      const int32_t x1 = std::min(column.index + 1, source_width - 1);
      const uint8_t* p00 = pixel(column.index, row.index);
      const uint8_t* p01 = pixel(x1, row.index);
      const uint8_t* p10 = pixel(column.index, y1);
      const uint8_t* p11 = pixel(x1, y1);
      for (int c = 0; c < kPixelBytes; ++c) {
        const int32_t top = p00[c] * (256 - column.weight) + p01[c] * column.weight;
        const int32_t bottom = p10[c] * (256 - column.weight) + p11[c] * column.weight;
        *out++ = static_cast<uint8_t>((top * (256 - row.weight) + bottom * row.weight + 32768) >> 16);
      }
    }
  }
}

BenchImage& BenchImage::get() {
  // Never destroyed: the platform's own state may be gone before a static
  // destructor here would run, and the process ends right after the run.
  static BenchImage* image = new BenchImage();
  return *image;
}

BenchImage::BenchImage() : original_(alloc_image()), work_(alloc_image()) {
  std::vector<uint8_t> photo;
  const plughost::DecodedImage decoded = plughost::read_image(
      BENCH_PHOTO, plughost::kDefaultMaxPixels,
      [&photo](size_t bytes) {
        photo.resize(bytes);
        return photo.data();
      },
      [](uint8_t*) {});
  scale_bilinear(decoded.pixels, decoded.width, decoded.height, original_, kImageWidth, kImageHeight);
  restore();
}

void BenchImage::restore() { std::memcpy(work_, original_, kImageBytes); }

HostImage BenchImage::host_image() {
  return HostImage{0, kImageWidth, kImageHeight, 32, kImageWidth / 2, kImageHeight / 2, work_};
}

void write_bench_image(const std::string& path) {
  plughost::write_image(path, BenchImage::get().original(), kImageWidth, kImageHeight);
}

}  // namespace bench
