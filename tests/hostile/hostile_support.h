// What the hostile-input tests share: plughost run as a child process (with
// its exit status, streams and peak memory), files made byte by byte, and the
// output read back with libpng's own simple reader, apart from the host's.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host_test.h"

namespace hostile {

using Argb = std::array<uint8_t, 4>;

struct Exit {
  int status = -1;  // the exit status, or 128 + the signal
  std::string out;
  std::string err;
  long peak_kb = 0;  // the child's peak resident memory
};

struct Launch {
  Launch(std::vector<std::string> command, std::string stdout_to = {})
      : argv(std::move(command)), stdout_path(std::move(stdout_to)) {}

  std::vector<std::string> argv;  // argv[0] is the program
  std::string stdout_path;        // where stdout goes; default a file of the scratch directory
  uint64_t address_limit = 0;     // RLIMIT_AS for the child, 0 for none
};

// A child started and not yet waited for.
struct Child {
  pid_t pid = -1;
  std::string out_path;
  std::string err_path;
};

Child start(const Launch& launch, const std::string& scratch);
Exit finish(const Child& child);
Exit run(const Launch& launch, const std::string& scratch);

// True when this build runs under AddressSanitizer (which needs its own
// address space, so no RLIMIT_AS).
bool sanitized();

// A PNG file of the header and image data given; the data compressed by zlib.
std::string png_file(const std::string& ihdr, const std::string& idat);
std::string zlib(const std::string& raw);
// A 1-bit grey image of zeros, complete and valid: a small file for a large one.
std::string zero_bomb(uint32_t width, uint32_t height);

// A PNG of w x h noise pixels (8-bit RGB) and its pixels as ARGB.
struct Noise {
  std::string png;
  std::vector<Argb> argb;
};
Noise noise_png(uint32_t width, uint32_t height, uint32_t seed);

// An image read back with libpng's simplified API, as ARGB.
struct Decoded {
  bool ok = false;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<Argb> argb;
};
Decoded read_png(const std::string& path);

// The negative of each pixel, alpha kept: what negative.plugin makes.
std::vector<Argb> negated(std::vector<Argb> pixels);

// Names in a directory, hidden ones included, sorted.
std::vector<std::string> entries_of(const std::string& dir);

}  // namespace hostile
