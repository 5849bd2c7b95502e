// resize.plugin: the information query's whole table, a non-zero flag that is
// exactly permute, flag 0 that doubles the image into a new buffer and
// rewrites the record to match it (or changes nothing), the shared panel, and
// a clean outcome whatever fails.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "filters/channel/resize.h"
#include "permute_support.h"
#include "support/recording_host.h"

namespace {

using permute_test::permuted;
using permute_test::progress_of;
using permute_test::set_options;
using test_support::RecordingHost;
using test_support::TestImage;

constexpr int R = 0, G = 1, B = 2;

IPTR query(Library* library, ULONG tag, resize_info::AnswerCell* cell) {
  RegBlock regs{};
  regs.d[0] = tag;
  regs.a[0] = reinterpret_cast<IPTR>(cell);
  return platform::call_regblock(library, LVO_LibReserved, regs);
}

// The long PluginProcess: image, rectangle, flag, an unread pointer, base.
ULONG process_flag(Library* library, HostImage* image, PixelRect rect, LONG flag) {
  int unread = 0;
  return platform::call_native<ULONG>(library, LVO_PluginProcess, image, &rect, flag, static_cast<APTR>(&unread));
}

// Pixel (x, y) of the doubled image is pixel (x / 2, y / 2) of the small one.
std::vector<uint8_t> doubled(const std::vector<uint8_t>& small, int32_t width, int32_t height) {
  std::vector<uint8_t> out(small.size() * 4);
  for (int32_t y = 0; y < height * 2; ++y) {
    for (int32_t x = 0; x < width * 2; ++x) {
      const size_t to = (static_cast<size_t>(y) * width * 2 + x) * 4;
      const size_t from = (static_cast<size_t>(y / 2) * width + x / 2) * 4;
      std::memcpy(&out[to], &small[from], 4);
    }
  }
  return out;
}

std::vector<uint8_t> bytes_of(const HostImage& image) {
  return std::vector<uint8_t>(image.pixels, image.pixels + static_cast<size_t>(image.width) * image.height * 4);
}

bool same_record(const HostImage& a, const HostImage& b) {
  return a.magic == b.magic && a.width == b.width && a.height == b.height && a.depth == b.depth &&
         a.halfWidth == b.halfWidth && a.halfHeight == b.halfHeight && a.pixels == b.pixels;
}

class ResizeTest : public test_support::OnePlugin {
 protected:
  ResizeTest() : OnePlugin("resize.plugin") {}
};

// Every tag of the table and the tags just outside it, before any panel.
TEST_F(ResizeTest, InformationQuery) {
  struct Case {
    ULONG tag;
    IPTR result;
    const char* text;  // the answer is this text's address
    IPTR number;       // else this number
  };
  const char* const kAnswers = "answers";
  std::vector<Case> cases = {
      {0x81001000, 1, "resize.plugin", 0}, {0x81001001, 0, nullptr, 0},  {0x81001002, 1, "Tavlo plugin", 0},
      {0x81001003, 1, kAnswers, 0},        {0x81001004, 1, kAnswers, 0}, {0x8100100E, 1, nullptr, 1},
      {0x8100100F, 1, nullptr, 0},         {0x81001010, 1, nullptr, 0},  {0x81001011, 0, nullptr, 0},
      {0x80FFFFFF, 0, nullptr, 0},         {0x00000000, 0, nullptr, 0},  {0xFFFFFFFF, 0, nullptr, 0},
  };
  for (ULONG tag = 0x81001005; tag <= 0x8100100D; ++tag) cases.push_back({tag, 0, nullptr, 0});

  constexpr IPTR kUntouched = 0x5A5A5A5A;
  IPTR author = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "tag 0x" << c.tag);
    resize_info::AnswerCell cell = kUntouched;
    EXPECT_EQ(query(library_, c.tag, &cell), c.result);
    if (c.result == 0) {
      EXPECT_EQ(cell, kUntouched);
    } else if (c.text == kAnswers) {
      ASSERT_NE(cell, 0u);
      EXPECT_GT(std::strlen(reinterpret_cast<const char*>(cell)), 0u);
      if (author == 0) author = cell;
      EXPECT_EQ(cell, author);  // 0x81001003 and 0x81001004 give the same address
    } else if (c.text != nullptr) {
      ASSERT_NE(cell, 0u);
      EXPECT_STREQ(reinterpret_cast<const char*>(cell), c.text);
    } else {
      EXPECT_EQ(cell, c.number);
    }
    EXPECT_EQ(query(library_, c.tag, nullptr), 0u);
  }
  EXPECT_TRUE(gauge_log().empty());
}

// Any flag but 0 is permute, gauge texts included.
TEST_F(ResizeTest, ANonZeroFlagPermutesInPlace) {
  ASSERT_NE(create_gui(library_), nullptr);
  const permute::Options options{{B, R, G}, {1, 0, 1}};
  set_options(library_, options);
  const PixelRect rect{3, 0, 17, 10};
  for (LONG flag : {1, -1, 7, INT_MIN}) {
    SCOPED_TRACE(testing::Message() << "flag " << flag);
    clear_gauge_log();
    TestImage image(19, 10, 8);
    const std::vector<uint8_t> before = image.bytes();
    const HostImage record = *image.record();
    EXPECT_EQ(process_flag(library_, image.record(), rect, flag), 1u);
    EXPECT_EQ(image.bytes(), permuted(before, 19, rect, options));
    EXPECT_TRUE(same_record(*image.record(), record));
    EXPECT_EQ(gauge_log(), progress_of({10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
  }
}

// Flag 0: twice the width and height in a new buffer, each permuted pixel a
// 2 x 2 block, pixels outside the rectangle doubled unchanged, and a record
// that describes the new buffer.
TEST_F(ResizeTest, FlagZeroDoublesTheImage) {
  struct Case {
    int32_t width, height;
    PixelRect rect;
    std::vector<int> reports;  // one per row of the rectangle
  };
  const Case cases[] = {{13, 7, {2, 1, 11, 6}, {20, 40, 60, 80, 100}},
                        {1, 1, {0, 0, 1, 1}, {100}},
                        {9, 4, {0, 0, 9, 4}, {25, 50, 75, 100}},
                        {5, 6, {2, 3, 2, 5}, {50, 100}}};
  ASSERT_NE(create_gui(library_), nullptr);
  const permute::Options options{{G, B, R}, {0, 1, 0}};
  set_options(library_, options);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    clear_gauge_log();
    TestImage image(c.width, c.height, 3);
    const std::vector<uint8_t> before = image.bytes();
    const uint8_t* old_pixels = image.record()->pixels;
    EXPECT_EQ(process_flag(library_, image.record(), c.rect, 0), 1u);
    const HostImage& after = *image.record();
    ASSERT_NE(after.pixels, old_pixels);
    platform::adopt_block(after.pixels);
    EXPECT_EQ(after.magic, 0x12340987u);
    EXPECT_EQ(after.depth, 32);
    EXPECT_EQ(after.width, c.width * 2);
    EXPECT_EQ(after.height, c.height * 2);
    EXPECT_EQ(after.halfWidth, c.width);
    EXPECT_EQ(after.halfHeight, c.height);
    EXPECT_EQ(bytes_of(after), doubled(permuted(before, c.width, c.rect, options), c.width, c.height));
    EXPECT_EQ(gauge_log(), progress_of(c.reports));
  }
}

// Flag 0 with no image, no new buffer, or a doubled size beyond 32 bits: the
// record, its buffer and the gauge are left as they were.
TEST_F(ResizeTest, FlagZeroWithoutANewBufferChangesNothing) {
  create_gui(library_);
  HostImage empty{0, 10, 10, 32, 5, 5, nullptr};
  EXPECT_EQ(process_flag(library_, &empty, {0, 0, 10, 10}, 0), 1u);
  EXPECT_EQ(empty.pixels, nullptr);

  TestImage image(12, 9, 4);
  const std::vector<uint8_t> before = image.bytes();
  const HostImage record = *image.record();
  platform::FaultPlan plan;
  plan.fail_allocations_above = 12 * 9 * 4 * 4 - 1;
  platform::set_faults(plan);
  EXPECT_EQ(process_flag(library_, image.record(), image.whole(), 0), 1u);
  EXPECT_EQ(platform::fault_counters().failed, 1);
  platform::clear_faults();
  EXPECT_TRUE(same_record(*image.record(), record));
  EXPECT_EQ(image.bytes(), before);

  // 40000 x 10000 pixels fit 32 bits of bytes; twice each way does not. The
  // record lies about its buffer, so nothing may be read or allocated.
  HostImage huge = record;
  huge.width = 40000;
  huge.height = 10000;
  platform::set_faults({});
  EXPECT_EQ(process_flag(library_, &huge, {0, 0, 1, 1}, 0), 1u);
  EXPECT_EQ(platform::fault_counters().allocations, 0);
  platform::clear_faults();
  EXPECT_EQ(huge.width, 40000);
  EXPECT_EQ(huge.pixels, record.pixels);
  EXPECT_TRUE(gauge_log().empty());
}

TEST_F(ResizeTest, ThePanelIsPermutes) {
  permute_test::expect_panel(library_, create_gui(library_), [this] { return options_changed(); });
}

}  // namespace
