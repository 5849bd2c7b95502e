// permute, resize and tint through plughost on the photograph, the output
// compared with the reference loops applied to the decoded input; resize's flag 0
// writes the doubled image.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filters/channel/permute.h"
#include "filters/channel/tint.h"
#include "host/host_test.h"

namespace {

using host_test::Picture;

const std::string kPhoto = std::string(SOURCE_DIR) + "/photo/chelsea.png";

constexpr int R = 0, G = 1, B = 2;

class ChannelCli : public host_test::ScratchTest {
 protected:
  // plughost apply on the photograph; the arguments are our own fixed texts.
  Picture apply(const std::string& plugin, const std::string& options) {
    const std::string output = path(plugin + ".png");
    const std::string command =
        std::string("'") + PLUGHOST_EXE + "' apply " + plugin + " '" + kPhoto + "' '" + output + "' -q " + options;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return host_test::read_picture(output);
  }
  const Picture photo_ = host_test::read_picture(kPhoto);
};

// The reference loop over rows top..bottom - 1, columns left..right - 1.
template <class Row>
Picture filtered(Picture picture, const PixelRect& r, Row row) {
  const std::vector<uint8_t> source = picture.argb;
  for (int32_t y = r.top; y < r.bottom; ++y) {
    const size_t offset = (static_cast<size_t>(y) * picture.width + r.left) * kPixelBytes;
    row(source.data() + offset, picture.argb.data() + offset, r.right - r.left);
  }
  return picture;
}

TEST_F(ChannelCli, PermuteAndResizeWithAFlag) {
  struct Case {
    const char* plugin;
    const char* options;
    permute::Options routing;
    PixelRect rect;
  };
  const Case cases[] = {
      {"permute", "", {}, {0, 0, 451, 300}},
      {"permute",
       "-s 'Red to=Blue' -s 'Blue to=Red' -s 'Green to Inverse=on'",
       {{B, G, R}, {0, 1, 0}},
       {0, 0, 451, 300}},
      {"permute",
       "-s 'Red to=Green' -s 'Red to Inverse=on' -r 40,30,300,200",
       {{G, G, B}, {1, 0, 0}},
       {40, 30, 300, 200}},
      {"resize", "-s 'Green to=Red' -s 'Blue to Inverse=on'", {{R, R, B}, {0, 0, 1}}, {0, 0, 451, 300}},
      {"resize", "--flag 5 -s 'Blue to=Green'", {{R, G, G}, {0, 0, 0}}, {0, 0, 451, 300}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.plugin) + " " + c.options);
    const Picture out = apply(c.plugin, c.options);
    const Picture want = filtered(
        photo_, c.rect, [&](const uint8_t* s, uint8_t* d, int32_t n) { permute::row_reference(s, d, n, c.routing); });
    ASSERT_EQ(out.width, want.width);
    EXPECT_TRUE(out.argb == want.argb);
  }
}

// Twice the width and height, pixel (x, y) the permuted pixel (x / 2, y / 2).
TEST_F(ChannelCli, ResizeWithFlagZeroWritesTheDoubledImage) {
  const Picture out = apply("resize", "--flag 0 -s 'Red to=Blue' -s 'Blue to=Red' -r 100,50,300,250");
  const Picture small = filtered(photo_, {100, 50, 300, 250}, [](const uint8_t* s, uint8_t* d, int32_t n) {
    permute::row_reference(s, d, n, {{B, G, R}, {0, 0, 0}});
  });
  ASSERT_EQ(out.width, photo_.width * 2);
  ASSERT_EQ(out.height, photo_.height * 2);
  bool same = true;
  for (int32_t y = 0; y < out.height && same; ++y) {
    for (int32_t x = 0; x < out.width && same; ++x) same = std::memcmp(out.at(x, y), small.at(x / 2, y / 2), 4) == 0;
  }
  EXPECT_TRUE(same);
}

TEST_F(ChannelCli, Tint) {
  struct Case {
    const char* options;
    tint::Options percent;
  };
  const Case cases[] = {
      {"", {{0, 0, 0}}},
      {"-s Red=50 -s Green=-30 -s Blue=20", {{50, -30, 20}}},
      {"-s Red=100 -s Green=-100 -s Blue=-1", {{100, -100, -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const Picture out = apply("tint", c.options);
    const Picture want =
        filtered(photo_, {0, 0, photo_.width, photo_.height},
                 [&](const uint8_t* s, uint8_t* d, int32_t n) { tint::row_reference(s, d, n, c.percent); });
    EXPECT_TRUE(out.argb == want.argb);
  }
}

}  // namespace
