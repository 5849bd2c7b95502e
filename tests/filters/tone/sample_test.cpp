// sample.plugin: the argument string and its ReadArgs forms, the separately
// rounded weighted sum, the debug line, the gauge that an argument string
// drops, the panel's MUIA_Selected signal, and a clean outcome whatever fails.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "filters/tone/grey.h"
#include "support/recording_host.h"
#include "tests/filters/tone/select_mode_radio.h"

namespace {

using test_support::RecordingHost;
using test_support::TestImage;

// The separately rounded steps worked out in double precision, where every
// product of a channel and a weight and every sum of them is exact, rounded to
// float after each operation.
int rounded_oracle(int r, int g, int b) {
  const double red_weight = 0.3f, green_weight = 0.59f, blue_weight = 0.11f;
  float t = static_cast<float>(r * red_weight);
  t = static_cast<float>(t + static_cast<double>(static_cast<float>(g * green_weight)));
  t = static_cast<float>(t + static_cast<double>(static_cast<float>(b * blue_weight)));
  return static_cast<int>(t);
}

// The short PluginCreateGui (gauge, base) and the long PluginProcess (image,
// rectangle, an unread word, the argument string, base).
Object* create_short(Library* library, Object* gauge) {
  return platform::call_native<Object*>(library, LVO_PluginCreateGui, gauge);
}

ULONG process_long(Library* library, HostImage* image, PixelRect rect, const char* arguments) {
  return platform::call_native<ULONG>(library, LVO_PluginProcess, image, &rect, ULONG{0xDEADBEEF}, arguments);
}

std::vector<uint8_t> expected(std::vector<uint8_t> bytes, int32_t width, const PixelRect& r, bool weighted) {
  const std::vector<uint8_t> source = bytes;
  for (int32_t y = r.top; y < r.bottom; ++y) {
    const size_t offset = (static_cast<size_t>(y) * width + r.left) * kPixelBytes;
    (weighted
         ? grey::row_reference<grey::Rule::WeightedRounded>
         : grey::row_reference<grey::Rule::Average>)(source.data() + offset, bytes.data() + offset, r.right - r.left);
  }
  return bytes;
}

class SampleTest : public test_support::OnePlugin {
 protected:
  SampleTest() : OnePlugin("sample.plugin") {}
  Object* create(bool with_gauge = true) { return create_short(library_, with_gauge ? gauge_ : nullptr); }
  ULONG run(HostImage* image, const PixelRect& rect, const char* arguments) {
    return process_long(library_, image, rect, arguments);
  }
  Object* radio() const { return test_support::gadget(library_, grey::kMode); }
};

// The mode from the argument string; the radio, set to "Equal", is read only
// when there is none. A string that yields no MODE number gives the average.
TEST_F(SampleTest, ArgumentStrings) {
  struct Case {
    const char* arguments;
    bool weighted;
  };
  const Case cases[] = {
      {"MODE=1", true}, {"MODE 1", true}, {"1", true},     {"mode=0", false},  {"MODE=2", true}, {"MODE=x", false},
      {"FOO=1", false}, {"", false},      {"MODE", false}, {"MODE=1\n", true}, {nullptr, true},
  };
  ASSERT_NE(create(), nullptr);
  platform::mui::user_set(radio(), MUIA_Radio_Active, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments != nullptr ? testing::Message() << '"' << c.arguments << '"'
                                        : testing::Message() << "no argument string");
    TestImage image(2, 1);
    image.set(0, 0, 1, 0, 15, 65);
    image.set(1, 0, 2, 0, 7, 217);
    run(image.record(), image.whole(), c.arguments);
    const uint8_t first = c.weighted ? 16 : 26;
    const uint8_t second = c.weighted ? 27 : 74;
    EXPECT_EQ(image.bytes(), (std::vector<uint8_t>{1, first, first, first, 2, second, second, second}));
  }
  EXPECT_EQ(options_changed(), 0);
}

// Separately rounded: 16 and 27 where greyscale's fused steps give 15 and 28,
// and 48 of the 256 grey values drop by one.
TEST_F(SampleTest, SeparatelyRoundedSteps) {
  struct Case {
    std::array<uint8_t, 3> rgb;
    uint8_t grey;
  };
  const Case cases[] = {{{0, 15, 65}, 16},      {{0, 7, 217}, 27}, {{255, 0, 0}, 76}, {{100, 100, 100}, 100},
                        {{255, 255, 255}, 255}, {{7, 7, 7}, 6},    {{21, 21, 21}, 20}};
  for (const Case& c : cases) {
    TestImage image(1, 1);
    image.set(0, 0, 9, c.rgb[0], c.rgb[1], c.rgb[2]);
    run(image.record(), image.whole(), "MODE=1");
    EXPECT_EQ(image.bytes(), (std::vector<uint8_t>{9, c.grey, c.grey, c.grey}))
        << int{c.rgb[0]} << "," << int{c.rgb[1]} << "," << int{c.rgb[2]};
  }
  TestImage greys(256, 1);
  for (int v = 0; v < 256; ++v) greys.set(v, 0, 255, v, v, v);
  run(greys.record(), greys.whole(), "MODE=1");
  int moved = 0;
  for (int v = 0; v < 256; ++v) {
    moved += rounded_oracle(v, v, v) != v;
    EXPECT_EQ(greys.at(v, 0)[kGreen], rounded_oracle(v, v, v)) << "grey " << v;
  }
  EXPECT_EQ(moved, 48);
}

TEST_F(SampleTest, ChangesOnlyTheRectangle) {
  const PixelRect rects[] = {{0, 0, 21, 13}, {3, 2, 19, 12}, {20, 12, 21, 13}, {4, 0, 5, 13}};
  for (bool weighted : {false, true}) {
    for (const PixelRect& r : rects) {
      SCOPED_TRACE(testing::Message() << (weighted ? "MODE=1 " : "MODE=0 ") << r.left << "," << r.top << "," << r.right
                                      << "," << r.bottom);
      TestImage image(21, 13, 17);
      const std::vector<uint8_t> before = image.bytes();
      run(image.record(), r, weighted ? "MODE=1" : "MODE=0");
      EXPECT_EQ(image.bytes(), expected(before, 21, r, weighted));
    }
  }
}

// "Test" at every call, also without an image.
TEST_F(SampleTest, DebugLineAtEveryCall) {
  HostImage empty{0, 4, 4, 32, 2, 2, nullptr};
  EXPECT_EQ(run(&empty, {0, 0, 4, 4}, nullptr), 1u);
  EXPECT_EQ(debug_output(), "Test\n");
  TestImage image(3, 3);
  run(image.record(), image.whole(), "MODE=1");
  run(image.record(), image.whole(), nullptr);
  EXPECT_EQ(debug_output(), "Test\nTest\nTest\n");
}

// Started and left at 0 and "Sample Progress"; after a call with an argument
// string no gauge is touched until the next PluginCreateGui.
TEST_F(SampleTest, Gauge) {
  create();
  TestImage image(8, 100, 2);
  run(image.record(), image.whole(), nullptr);
  EXPECT_EQ(gauge_log(), (std::vector<std::string>{"0", "Sample Progress"}));
  clear_gauge_log();
  run(image.record(), image.whole(), "MODE=0");
  const std::vector<uint8_t> before = image.bytes();
  run(image.record(), image.whole(), nullptr);
  EXPECT_TRUE(gauge_log().empty());
  EXPECT_EQ(image.bytes(), expected(before, 8, image.whole(), false));
  PanelFields fields{};
  ASSERT_TRUE(panel_fields(library_, &fields));
  EXPECT_EQ(*fields.gauge, nullptr);
  create();
  run(image.record(), image.whole(), nullptr);
  EXPECT_EQ(gauge_log(), (std::vector<std::string>{"0", "Sample Progress"}));
}

// Failures on the way: no copy leaves the image as it was (the gauge reference
// is dropped all the same when there is an argument string); no DOS object
// means no mode from the string, so the average.
TEST_F(SampleTest, FailuresOnTheWay) {
  create();
  TestImage image(10, 10, 6);
  const std::vector<uint8_t> before = image.bytes();
  for (const char* arguments : {static_cast<const char*>(nullptr), "MODE=1"}) {
    platform::FaultPlan plan;
    plan.fail_allocations_above = 10 * 10 * 4 - 1;
    platform::set_faults(plan);
    run(image.record(), image.whole(), arguments);
    platform::clear_faults();
    EXPECT_EQ(image.bytes(), before);
  }
  EXPECT_EQ(gauge_log(), std::vector<std::string>{});
  PanelFields fields{};
  ASSERT_TRUE(panel_fields(library_, &fields));
  EXPECT_EQ(*fields.gauge, nullptr);

  platform::FaultPlan plan;
  plan.fail_allocation = 0;  // the DOS object
  platform::set_faults(plan);
  run(image.record(), image.whole(), "MODE=1");
  EXPECT_EQ(platform::fault_counters().failed, 1);
  platform::clear_faults();
  EXPECT_EQ(image.bytes(), expected(before, 10, image.whole(), false));
}

TEST_F(SampleTest, ThePanelSignalsThroughItsTopGroup) {
  Object* top = create();
  ASSERT_NE(top, nullptr);
  EXPECT_NE(platform::mui::get(top, MUIA_Group_Horiz), std::optional<IPTR>(TRUE));
  Object* radio_gadget = tone_test::expect_one_radio_panel(library_, top, gauge_);
  ASSERT_NE(radio_gadget, nullptr);

  std::vector<IPTR> selected;
  platform::mui::observe_sets(top, [&](Object*, Tag attribute, IPTR value) {
    if (attribute == MUIA_Selected) selected.push_back(value);
  });
  platform::mui::user_set(radio_gadget, MUIA_Radio_Active, 1);
  platform::mui::user_set(radio_gadget, MUIA_Radio_Active, 1);  // no change, no signal
  platform::mui::user_set(radio_gadget, MUIA_Radio_Active, 0);
  EXPECT_EQ(selected, (std::vector<IPTR>{TRUE, TRUE}));
  EXPECT_EQ(platform::mui::get(top, MUIA_Selected), std::optional<IPTR>(TRUE));
  EXPECT_EQ(options_changed(), 0);
}

}  // namespace
