// Reading and writing images for plughost: PNG of any depth and colour type
// and JPEG in, PNG or JPEG out, always as 8-bit ARGB bytes (A, R, G, B in
// memory order, rows without gaps).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace plughost {

// A one-line message that names the file.
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The write was abandoned at the caller's request; no file was left behind.
class WriteCancelled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr uint64_t kDefaultMaxPixels = uint64_t{1} << 28;

struct DecodedImage {
  int32_t width = 0;
  int32_t height = 0;
  uint8_t* pixels = nullptr;  // from the caller's allocator
};

// Gives a buffer of the byte count asked for, or null when it cannot.
using PixelAllocator = std::function<uint8_t*(size_t bytes)>;

// Reads a PNG or JPEG file (chosen by its signature, not its name). An image
// with more than max_pixels pixels is refused before its buffer is allocated;
// the byte count is computed in 64 bits. No alpha means 255. Throws
// ImageError; the buffer, if one was allocated, is then given to `release`.
DecodedImage read_image(const std::string& path, uint64_t max_pixels, const PixelAllocator& allocate,
                        const std::function<void(uint8_t*)>& release);

// The same for a file held in memory (an upload); `name` is what the messages
// call it.
DecodedImage read_image_data(const std::string& name, std::string_view bytes, uint64_t max_pixels,
                             const PixelAllocator& allocate, const std::function<void(uint8_t*)>& release);

// A PNG file in memory, alpha kept: what write_image writes for a .png name.
std::string encode_png_data(const uint8_t* argb, int32_t width, int32_t height);

// Writes by the extension of path: .png keeps alpha, .jpg/.jpeg drops it.
// The file is written to a temporary file beside it and renamed when complete,
// so a failed write leaves no partial file and never damages an existing one.
// `cancelled` is asked once the temporary file is complete, just before the
// rename: when it answers true the temporary file is removed and
// WriteCancelled is thrown.
void write_image(const std::string& path, const uint8_t* argb, int32_t width, int32_t height, int jpeg_quality = 92,
                 const std::function<bool()>& cancelled = {});

// True when the extension of path is one write_image knows.
bool writable_extension(const std::string& path);

}  // namespace plughost
