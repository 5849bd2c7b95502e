// What the host tests share: a scratch directory per test and images read
// into plain vectors.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/engine/image_io.h"

namespace host_test {

struct Picture {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> argb;

  const uint8_t* at(int32_t x, int32_t y) const {
    return argb.data() + (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
  }
};

// read_image with malloc and free; counts what the reader asked for.
struct ReadCounts {
  int allocations = 0;
  int releases = 0;
};
Picture read_picture(const std::string& path, uint64_t max_pixels = plughost::kDefaultMaxPixels,
                     ReadCounts* counts = nullptr);

// A fresh directory for each test, removed afterwards.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Names of the directory's entries, hidden ones included, sorted.
  std::vector<std::string> entries() const;

  std::string dir_;
};

}  // namespace host_test
