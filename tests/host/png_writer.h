// A small PNG encoder of its own (zlib and CRC only), so the reader is tested
// against files whose every byte the test decides: any depth and colour type,
// interlaced or not, and damaged on purpose.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host_test {

struct PngSpec {
  uint32_t width = 1;
  uint32_t height = 1;
  int bit_depth = 8;
  int colour_type = 2;  // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  bool interlaced = false;
  int filter = 0;       // every row's filter type, 0 (None) to 4 (Paeth)
  std::string palette;  // PLTE: RGB triples
  std::string trns;     // tRNS as stored
  // Samples of each pixel, row after row, channels in file order.
  std::vector<std::vector<uint16_t>> pixels;
};

// One chunk: length, type, data, CRC.
std::string png_chunk(const std::string& type, const std::string& data);
std::string png_ihdr(uint32_t width, uint32_t height, int bit_depth, int colour_type, bool interlaced);
// The whole file.
std::string encode_png(const PngSpec& spec);

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);

}  // namespace host_test
