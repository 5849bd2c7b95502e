/*
 * Builds hostile PNG input in memory, runs a command as a child process and reads images back for
 * comparison. start forks and execs with all three standard streams redirected, finish reaps that
 * child and gathers its captured text and peak memory, and run does one after the other. Each
 * Child goes to finish once, because that call reaps the process and removes the capture files.
 * noise_png and read_png both give pixels in A, R, G, B byte order, so their vectors compare
 * directly, also after negated.
 */
#include "hostile_support.h"

#include <fcntl.h>
#include <png.h>
#include <zlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "png_writer.h"

namespace hostile {

std::string png_file(const std::string& ihdr, const std::string& idat) {
  // The header must already be a whole chunk, since it is pasted in unchanged, while idat is still
  // wrapped in a chunk here.
  return std::string("\x89PNG\r\n\x1a\n", 8) + ihdr + host_test::png_chunk("IDAT", idat) +
         host_test::png_chunk("IEND", "");
}

std::string zlib(const std::string& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  // compress2 replaces size, the worst case until now, with the length really written; the resize
  // then cuts off the unused tail.
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 9);
  out.resize(size);
  return out;
}

std::string zero_bomb(uint32_t width, uint32_t height) {
  // A row is one filter byte plus the width in bits rounded up to bytes: width 10 gives 1 + 17 / 8
  // = 3 bytes.
  const std::string row(1 + (width + 7) / 8, '\0');
  std::string raw;
  raw.reserve(row.size() * height);
  for (uint32_t y = 0; y < height; ++y) raw += row;
  return png_file(host_test::png_ihdr(width, height, 1, 0, false), zlib(raw));
}

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

Child start(const Launch& launch, const std::string& scratch) {
  static int serial = 0;
  Child child;
  const std::string stem = scratch + "/.run" + std::to_string(serial++);
  // An empty out_path tells finish that the caller named the stdout file, which is then neither
  // read nor removed.
  child.out_path = launch.stdout_path.empty() ? stem + ".out" : std::string();
  child.err_path = stem + ".err";
  std::vector<char*> argv;
  for (const std::string& arg : launch.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::string out = launch.stdout_path.empty() ? child.out_path : launch.stdout_path;
  child.pid = fork();
  if (child.pid == 0) {
    // A process group of its own: a test can stop the run and its children
    // together.
    setpgid(0, 0);
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = open(child.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in_fd = open("/dev/null", O_RDONLY);
    // Status 126 means a stream could not be opened, 127 below that execv failed. _exit skips the
    // exit handlers and stdio buffers copied from the parent.
    if (out_fd < 0 || err_fd < 0 || in_fd < 0) _exit(126);
    dup2(in_fd, STDIN_FILENO);
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    if (launch.address_limit != 0) {
      if (sanitized()) {
        // ASan reserves its shadow in the address space: its allocator takes
        // the limit instead, and answers null above it as malloc would.
        const char* given = std::getenv("ASAN_OPTIONS");
        // The shift turns bytes into the megabytes the option takes: 268435456 becomes 256.
        // Options already in the environment are kept in front.
        const std::string options =
            std::string(given != nullptr ? given : "") +
            ":allocator_may_return_null=1:max_allocation_size_mb=" + std::to_string(launch.address_limit >> 20);
        setenv("ASAN_OPTIONS", options.c_str(), 1);
      } else {
        const rlimit limit{launch.address_limit, launch.address_limit};
        setrlimit(RLIMIT_AS, &limit);
      }
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  return child;
}

Exit finish(const Child& child) {
  Exit exit;
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this child alone, so peak_kb is not mixed with that of earlier
  // runs. A signal that interrupts the wait only restarts it.
  while (wait4(child.pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  exit.peak_kb = usage.ru_maxrss;
  if (!child.out_path.empty()) exit.out = host_test::read_file(child.out_path);
  exit.err = host_test::read_file(child.err_path);
  std::error_code ignored;
  std::filesystem::remove(child.out_path, ignored);
  std::filesystem::remove(child.err_path, ignored);
  return exit;
}

Exit run(const Launch& launch, const std::string& scratch) { return finish(start(launch, scratch)); }

Noise noise_png(uint32_t width, uint32_t height, uint32_t seed) {
  host_test::PngSpec spec;
  spec.width = width;
  spec.height = height;
  spec.bit_depth = 8;
  spec.colour_type = 2;
  Noise noise;
  uint32_t state = seed;
  for (uint32_t i = 0; i < width * height; ++i) {
    // The arithmetic wraps at 32 bits, so a seed gives the same image each time. The lowest byte
    // goes unused because the low bits of such a generator repeat soonest.
    state = state * 1664525u + 1013904223u;
    const uint16_t r = uint16_t(state >> 24), g = uint16_t((state >> 16) & 0xFF), b = uint16_t((state >> 8) & 0xFF);
    spec.pixels.push_back({r, g, b});
    noise.argb.push_back({255, uint8_t(r), uint8_t(g), uint8_t(b)});
  }
  noise.png = host_test::encode_png(spec);
  return noise;
}

Decoded read_png(const std::string& path) {
  Decoded out;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return out;
  image.format = PNG_FORMAT_ARGB;
  std::vector<png_byte> bytes(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr) == 0) return out;
  out.ok = true;
  out.width = image.width;
  out.height = image.height;
  for (size_t i = 0; i + 3 < bytes.size(); i += 4)
    out.argb.push_back({bytes[i], bytes[i + 1], bytes[i + 2], bytes[i + 3]});
  return out;
}

std::vector<Argb> negated(std::vector<Argb> pixels) {
  for (Argb& p : pixels) {
    for (int c = 1; c < 4; ++c) p[static_cast<size_t>(c)] = static_cast<uint8_t>(255 - p[static_cast<size_t>(c)]);
  }
  return pixels;
}

std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  // A directory that cannot be opened gives an empty list through the error code, not an
  // exception. Directory order is unspecified, hence the sort.
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace hostile
