#include "host_test.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace host_test {

Picture read_picture(const std::string& path, uint64_t max_pixels, ReadCounts* counts) {
  ReadCounts local;
  ReadCounts& tally = counts != nullptr ? *counts : local;
  const plughost::DecodedImage image = plughost::read_image(
      path, max_pixels,
      [&](size_t bytes) {
        ++tally.allocations;
        return static_cast<uint8_t*>(std::malloc(bytes));
      },
      [&](uint8_t* pixels) {
        ++tally.releases;
        std::free(pixels);
      });
  Picture out;
  out.width = image.width;
  out.height = image.height;
  out.argb.assign(image.pixels, image.pixels + static_cast<size_t>(image.width) * image.height * 4);
  std::free(image.pixels);
  return out;
}

void ScratchTest::SetUp() {
  std::string pattern = ::testing::TempDir() + "plughost-XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
}

void ScratchTest::TearDown() {
  std::error_code error;
  std::filesystem::remove_all(dir_, error);
}

std::vector<std::string> ScratchTest::entries() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace host_test
