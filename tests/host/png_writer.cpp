/*
 * Turns a PngSpec into the bytes of a PNG file held in memory. encode_png packs the samples row by
 * row with pack_row, lets filter_row rewrite each row in place, compresses all rows as one zlib
 * stream and wraps that in chunks. The two row helpers share the growing buffer and must run in
 * that order, since filter_row takes everything from the row's start to the buffer's end as its
 * row.
 */
#include "png_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace host_test {

namespace {

// Most significant byte first, as PNG stores its integers: 300 is appended as 00 00 01 2C.
void put32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

int channels(int colour_type) {
  switch (colour_type) {
    case 0:
      return 1;
    case 2:
      return 3;
    case 3:
      return 1;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      throw std::invalid_argument("colour type");
  }
}

// Ties go to a, then b, then c, the order a decoder also uses. With a=10, b=20, c=15, p is 15 and
// the distances are 5, 5 and 0, so c is returned.
int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a);
  const int pb = std::abs(p - b);
  const int pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
}

// The row in `out` from `start` (filter byte, then samples) filtered by the
// spec's filter; `above` holds the row before unfiltered, and becomes this one.
void filter_row(const PngSpec& spec, std::string& out, size_t start, std::string& above) {
  // A copy, because the loop overwrites `out` while `left` still needs the unfiltered bytes.
  const std::string row = out.substr(start + 1);
  // The distance in bytes to the same channel of the pixel before, at least 1: 16-bit RGB gives 6,
  // while 1-bit grey gives 0 and is raised to 1.
  const size_t bpp = std::max(1, channels(spec.colour_type) * spec.bit_depth / 8);
  // `above` is empty at the first row, which is predicted from zeros.
  if (above.size() != row.size()) above.assign(row.size(), '\0');
  const auto at = [](const std::string& s, size_t i, size_t back) { return i >= back ? uint8_t(s[i - back]) : 0; };
  out[start] = static_cast<char>(spec.filter);
  for (size_t i = 0; i < row.size(); ++i) {
    const int left = at(row, i, bpp);
    const int up = uint8_t(above[i]);
    const int corner = at(above, i, bpp);
    const int predicted = spec.filter == 1   ? left
                          : spec.filter == 2 ? up
                          : spec.filter == 3 ? (left + up) / 2
                          : spec.filter == 4 ? paeth(left, up, corner)
                                             : 0;
    // The difference wraps modulo 256: a byte of 5 predicted as 10 is stored as 251.
    out[start + 1 + i] = static_cast<char>(uint8_t(row[i]) - predicted);
  }
  above = row;
}

// One row of the (sub)image, filter type 0 and samples packed by depth.
void pack_row(const PngSpec& spec, uint32_t y, uint32_t x0, uint32_t dx, std::string& out) {
  // Holds the place of the filter byte, which filter_row sets afterwards.
  out += '\0';
  const int n = channels(spec.colour_type);
  uint32_t bits = 0;
  int count = 0;
  for (uint32_t x = x0; x < spec.width; x += dx) {
    for (int c = 0; c < n; ++c) {
      const uint16_t sample = spec.pixels.at(y * spec.width + x).at(static_cast<size_t>(c));
      if (spec.bit_depth == 16) {
        out += static_cast<char>(sample >> 8);
        out += static_cast<char>(sample & 0xFF);
      } else if (spec.bit_depth == 8) {
        out += static_cast<char>(sample);
      } else {
        // Earlier samples end up in the higher bits: at depth 2, the samples 1, 2, 3, 0 make 0x6C.
        bits = (bits << spec.bit_depth) | sample;
        count += spec.bit_depth;
        if (count == 8) {
          out += static_cast<char>(bits);
          bits = 0;
          count = 0;
        }
      }
    }
  }
  // A row ends on a whole byte, padded with zeros on the right: the 1-bit samples 1, 0, 1 give
  // 0xA0.
  if (count > 0) out += static_cast<char>(bits << (8 - count));
}

}  // namespace

std::string png_chunk(const std::string& type, const std::string& data) {
  std::string out;
  put32(out, static_cast<uint32_t>(data.size()));
  // The CRC covers type and data but not the length.
  const std::string body = type + data;
  out += body;
  put32(out,
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return out;
}

std::string png_ihdr(uint32_t width, uint32_t height, int bit_depth, int colour_type, bool interlaced) {
  std::string data;
  put32(data, width);
  put32(data, height);
  data += static_cast<char>(bit_depth);
  data += static_cast<char>(colour_type);
  data += '\0';
  data += '\0';
  data += static_cast<char>(interlaced ? 1 : 0);
  return png_chunk("IHDR", data);
}

std::string encode_png(const PngSpec& spec) {
  std::string raw;
  if (spec.interlaced) {
    // The Adam7 passes, each as first x, first y, x step, y step.
    static const uint32_t kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                           {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const auto& pass : kPasses) {
      if (pass[0] >= spec.width || pass[1] >= spec.height) continue;  // an empty pass has no rows
      // Starts afresh in each pass, because a pass is filtered as an image of its own.
      std::string above;
      for (uint32_t y = pass[1]; y < spec.height; y += pass[3]) {
        const size_t start = raw.size();
        pack_row(spec, y, pass[0], pass[2], raw);
        filter_row(spec, raw, start, above);
      }
    }
  } else {
    std::string above;
    for (uint32_t y = 0; y < spec.height; ++y) {
      const size_t start = raw.size();
      pack_row(spec, y, 0, 1, raw);
      filter_row(spec, raw, start, above);
    }
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 9);
  // compress2 has replaced the upper bound in `size` with the length really written.
  packed.resize(size);

  std::string out = "\x89PNG\r\n\x1a\n";
  out += png_ihdr(spec.width, spec.height, spec.bit_depth, spec.colour_type, spec.interlaced);
  // PLTE has to come before tRNS, and both before IDAT.
  if (!spec.palette.empty()) out += png_chunk("PLTE", spec.palette);
  if (!spec.trns.empty()) out += png_chunk("tRNS", spec.trns);
  out += png_chunk("IDAT", packed);
  out += png_chunk("IEND", "");
  return out;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that can't be opened reads as an empty string, without an exception.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace host_test
