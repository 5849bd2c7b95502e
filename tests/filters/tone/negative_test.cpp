// negative.plugin: the inversion, what it leaves alone, its gauge, its panel,
// and a clean outcome whatever allocation, open or object creation fails.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "filters/tone/negative.h"
#include "support/plugin_facts.h"
#include "support/recording_host.h"

namespace {

using test_support::is_loaded;
using test_support::RecordingHost;
using test_support::TestImage;

class NegativeTest : public test_support::OnePlugin {
 protected:
  NegativeTest() : OnePlugin("negative.plugin") {}
};

// The oracle: the reference loop over the rectangle of a copy.
std::vector<uint8_t> inverted(std::vector<uint8_t> bytes, int32_t width, const PixelRect& r) {
  for (int32_t y = r.top; y < r.bottom; ++y) {
    negative_row_reference(bytes.data() + (static_cast<size_t>(y) * width + r.left) * kPixelBytes, r.right - r.left);
  }
  return bytes;
}

std::vector<std::string> progress_of(std::initializer_list<int> values) {
  return test_support::progress_log(test_support::facts("negative").gauge, values);
}

TEST_F(NegativeTest, InvertsColourBytesAndKeepsAlpha) {
  struct Case {
    std::array<uint8_t, 4> in, out;
  };
  const Case cases[] = {
      {{0x80, 0x10, 0x20, 0x30}, {0x80, 0xEF, 0xDF, 0xCF}},
      {{255, 0, 0, 0}, {255, 255, 255, 255}},
      {{0, 255, 255, 255}, {0, 0, 0, 0}},
  };
  TestImage image(3, 1);
  for (int x = 0; x < 3; ++x) {
    const auto& in = cases[x].in;
    image.set(x, 0, in[0], in[1], in[2], in[3]);
  }
  ASSERT_NE(create_gui(library_), nullptr);
  EXPECT_EQ(process(library_, image.record(), image.whole()), 1u);
  for (int x = 0; x < 3; ++x) {
    EXPECT_EQ((std::array<uint8_t, 4>{image.at(x, 0)[0], image.at(x, 0)[1], image.at(x, 0)[2], image.at(x, 0)[3]}),
              cases[x].out)
        << "pixel " << x;
  }
}

// Only the rectangle changes; twice gives the image back.
TEST_F(NegativeTest, ChangesOnlyTheRectangleAndUndoesItself) {
  TestImage image(37, 23, 7);
  const std::vector<uint8_t> before = image.bytes();
  const PixelRect rects[] = {{0, 0, 37, 23}, {5, 3, 30, 20}, {36, 22, 37, 23}, {0, 10, 37, 11}};
  create_gui(library_);
  for (const PixelRect& r : rects) {
    SCOPED_TRACE(testing::Message() << r.left << "," << r.top << "," << r.right << "," << r.bottom);
    process(library_, image.record(), r);
    EXPECT_EQ(image.bytes(), inverted(before, 37, r));
    process(library_, image.record(), r);
    EXPECT_EQ(image.bytes(), before);
  }
}

TEST_F(NegativeTest, AHundredRowsReportEveryTenthRow) {
  TestImage image(8, 100);
  create_gui(library_);
  process(library_, image.record(), image.whole());
  EXPECT_EQ(gauge_log(), progress_of({10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
}

TEST_F(NegativeTest, EmptyRectangles) {
  TestImage image(8, 10);
  const std::vector<uint8_t> before = image.bytes();
  create_gui(library_);
  // No rows: only the start and the finish.
  process(library_, image.record(), {2, 4, 6, 4});
  EXPECT_EQ(gauge_log(), (std::vector<std::string>{"0", "Negative Progress", "0", "Ready"}));
  // Rows but no columns: the rows are still counted.
  clear_gauge_log();
  process(library_, image.record(), {3, 0, 3, 10});
  EXPECT_EQ(gauge_log(), progress_of({10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
  EXPECT_EQ(image.bytes(), before);
}

// A rectangle reaching outside the image is clipped to it; one wholly outside
// changes nothing.
TEST_F(NegativeTest, ARectangleOutsideTheImageIsClipped) {
  TestImage image(10, 6);
  const std::vector<uint8_t> before = image.bytes();
  create_gui(library_);
  process(library_, image.record(), {-5, -5, 4, 3});
  EXPECT_EQ(image.bytes(), inverted(before, 10, {0, 0, 4, 3}));
  process(library_, image.record(), {-5, -5, 4, 3});
  process(library_, image.record(), {20, 0, 30, 6});
  process(library_, image.record(), {0, 7, 10, 100});
  EXPECT_EQ(image.bytes(), before);
}

TEST_F(NegativeTest, WithoutAGaugeTheImageIsInvertedAllTheSame) {
  TestImage image(9, 30, 3);
  const std::vector<uint8_t> before = image.bytes();
  create_gui(library_, /*with_gauge=*/false);
  process(library_, image.record(), image.whole());
  EXPECT_EQ(image.bytes(), inverted(before, 9, image.whole()));
  EXPECT_TRUE(gauge_log().empty());
}

TEST_F(NegativeTest, WorksBeforeAnyPanelWasBuilt) {
  TestImage image(5, 5);
  const std::vector<uint8_t> before = image.bytes();
  process(library_, image.record(), image.whole());
  EXPECT_EQ(image.bytes(), inverted(before, 5, image.whole()));
}

TEST_F(NegativeTest, ThePanelSaysNoOptions) {
  Object* top = create_gui(library_);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(platform::mui::kind(top), platform::mui::Kind::Group);
  EXPECT_EQ(platform::mui::get(top, MUIA_Group_Horiz), std::optional<IPTR>(TRUE));
  const std::vector<Object*> children = platform::mui::children(top);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(platform::mui::kind(children[0]), platform::mui::Kind::Label);
  EXPECT_EQ(platform::mui::text(children[0]), "No options");
  PanelFields fields{};
  ASSERT_TRUE(panel_fields(library_, &fields));
  EXPECT_EQ(*fields.gadgetCount, 1);
  EXPECT_NE(*fields.gadgets, nullptr);
  EXPECT_EQ(*fields.topGroup, top);
  EXPECT_EQ(*fields.gauge, gauge_);
  EXPECT_EQ(platform::mui::notification_count(children[0], MUIA_Selected), 0u);
  EXPECT_EQ(options_changed(), 0);
}

// The word-at-a-time kernel against the reference loop, on rows of every length
// around the vector widths and at every alignment.
TEST(NegativeKernel, MatchesTheReferenceLoop) {
  std::mt19937 random(20261220);
  for (int32_t pixels = 0; pixels <= 70; ++pixels) {
    for (int offset = 0; offset < 4; ++offset) {
      std::vector<uint8_t> row(static_cast<size_t>(pixels + 1) * 4 + 4);
      for (uint8_t& b : row) b = static_cast<uint8_t>(random());
      std::vector<uint8_t> expected = row;
      negative_row_reference(expected.data() + offset, pixels);
      negative_row(row.data() + offset, pixels);
      ASSERT_EQ(row, expected) << pixels << " pixels at offset " << offset;
    }
  }
}

}  // namespace
