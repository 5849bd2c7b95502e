// kernel5.plugin and kernel3.plugin through the recording host: the panel,
// the kernel's effect on the whole image, the gauge (counting image columns
// with the step of the rectangle), and a clean outcome whatever fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "filters/convolution/convolution.h"
#include "filters/convolution/decimal.h"
#include "filters/convolution/kernel_options.h"
#include "support/plugin_facts.h"
#include "support/recording_host.h"

namespace {

using test_support::RecordingHost;
using test_support::TestImage;

struct Plugin {
  const char* key;
  const char* library;
  int n;
  const char* title;
  const char* debug;
};

void PrintTo(const Plugin& plugin, std::ostream* out) { *out << plugin.library; }

const Plugin kPlugins[] = {
    {"kernel5", "kernel5.plugin", 5, "Kernel5", ""},
    {"kernel3", "kernel3.plugin", 3, "Kernel3", "Kernel3: notification done\n"},
};

class KernelPluginTest : public RecordingHost, public ::testing::WithParamInterface<Plugin> {
 protected:
  void SetUp() override {
    RecordingHost::SetUp();
    library_ = open(GetParam().library);
    ASSERT_NE(library_, nullptr);
  }

  int n() const { return GetParam().n; }
  int h() const { return GetParam().n / 2; }
  int cells() const { return n() * n(); }
  int factor_slot() const { return convolution::factor_option(n()).slot; }
  int bias_slot() const { return convolution::bias_option(n()).slot; }
  // The cell that weights the neighbour at horizontal offset dx, vertical dy.
  int cell(int dx, int dy) const { return (dx + h()) * n() + (dy + h()); }

  Object* gadget(int index) const { return test_support::gadget(library_, index); }
  void type_into(int index, const char* text) const {
    platform::mui::user_set(gadget(index), MUIA_String_Contents, reinterpret_cast<IPTR>(text));
  }

  // What the gauge shows for reports of the given values.
  std::vector<std::string> progress_of(const std::vector<int>& values) const {
    return test_support::progress_log(test_support::facts(GetParam().key).gauge, values);
  }

  Library* library_ = nullptr;
};

std::string name_of(const ::testing::TestParamInfo<Plugin>& info) { return info.param.n == 5 ? "Kernel5" : "Kernel3"; }

// An image whose colour bytes include 0 and 255.
void add_extremes(TestImage& image) {
  for (int32_t y = 0; y < image.height(); ++y) {
    for (int32_t x = 0; x < image.width(); ++x) {
      if ((x + y) % 5 == 0) image.at(x, y)[kRed] = 0;
      if ((x * 3 + y) % 7 == 0) image.at(x, y)[kGreen] = 255;
      if ((x + 2 * y) % 6 == 0) image.at(x, y)[kBlue] = 0;
    }
  }
}

TEST_P(KernelPluginTest, ThePanelsGridFactorAndBias) {
  Object* top = create_gui(library_);
  ASSERT_NE(top, nullptr);
  PanelFields fields{};
  ASSERT_TRUE(panel_fields(library_, &fields));
  EXPECT_EQ(*fields.gadgetCount, cells() + 4);
  EXPECT_EQ(*fields.topGroup, top);
  EXPECT_EQ(*fields.gauge, gauge_);

  using platform::mui::children;
  using platform::mui::get;
  EXPECT_EQ(platform::mui::kind(top), platform::mui::Kind::Group);
  EXPECT_EQ(get(top, MUIA_Group_Horiz).value_or(FALSE), static_cast<IPTR>(FALSE));
  const std::vector<Object*> rows = children(top);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], gadget(cells() + 1));
  EXPECT_EQ(rows[2], gadget(cells() + 3));

  // The grid: N columns, filled with the cells in slot order, so cell i is in
  // grid row i / N and column i % N (for 3 x 3: 0 1 2 / 3 4 5 / 6 7 8).
  Object* grid = rows[0];
  EXPECT_EQ(get(grid, MUIA_Group_Columns), std::optional<IPTR>(n()));
  EXPECT_EQ(get(grid, MUIA_Frame), std::optional<IPTR>(MUIV_Frame_Group));
  EXPECT_EQ(get(grid, MUIA_Background), std::optional<IPTR>(MUII_GroupBack));
  EXPECT_EQ(platform::mui::frame_title(grid), GetParam().title);
  const std::vector<Object*> grid_cells = children(grid);
  ASSERT_EQ(grid_cells.size(), static_cast<size_t>(cells()));
  for (int i = 0; i < cells(); ++i) EXPECT_EQ(grid_cells[i], gadget(i)) << "cell " << i;

  struct Row {
    Object* row;
    const char* label;
    int field;
  };
  for (const Row& r : {Row{rows[1], "Factor", factor_slot()}, Row{rows[2], "Bias", bias_slot()}}) {
    EXPECT_EQ(get(r.row, MUIA_Group_Horiz), std::optional<IPTR>(TRUE));
    const std::vector<Object*> parts = children(r.row);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(platform::mui::kind(parts[0]), platform::mui::Kind::Label);
    EXPECT_EQ(platform::mui::text(parts[0]), r.label);
    EXPECT_EQ(parts[1], gadget(r.field));
  }

  struct Field {
    int slot;
    const char* text;
    const char* accept;
  };
  std::vector<Field> expected;
  for (int i = 0; i < cells(); ++i) expected.push_back({i, "0", ".1234567890-"});
  expected.push_back({factor_slot(), "1.0", ".1234567890-."});
  expected.push_back({bias_slot(), "0.0", ".1234567890-."});
  for (const Field& f : expected) {
    Object* field = gadget(f.slot);
    ASSERT_EQ(platform::mui::kind(field), platform::mui::Kind::String) << "slot " << f.slot;
    EXPECT_EQ(platform::mui::text(field), f.text) << "slot " << f.slot;
    EXPECT_EQ(get(field, MUIA_Frame), std::optional<IPTR>(MUIV_Frame_String));
    const std::optional<IPTR> accept = get(field, MUIA_String_Accept);
    ASSERT_TRUE(accept.has_value() && *accept != 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(*accept), f.accept) << "slot " << f.slot;
  }
  EXPECT_EQ(debug_output(), GetParam().debug);
}

// Only digits, the point and the minus sign go in; only Return notifies, once.
TEST_P(KernelPluginTest, FieldsTakeNumbersAndReturnNotifiesOnce) {
  ASSERT_NE(create_gui(library_), nullptr);
  std::vector<int> slots;
  for (int i = 0; i < cells(); ++i) slots.push_back(i);
  slots.push_back(factor_slot());
  slots.push_back(bias_slot());
  int notified = 0;
  for (int slot : slots) {
    Object* field = gadget(slot);
    platform::mui::user_clear(field);
    for (char c : std::string("-12.5")) EXPECT_TRUE(platform::mui::user_type(field, c)) << c;
    for (char c : std::string("e+ ,xE")) EXPECT_FALSE(platform::mui::user_type(field, c)) << c;
    for (char c : std::string("0346789")) EXPECT_TRUE(platform::mui::user_type(field, c)) << c;
    EXPECT_EQ(platform::mui::text(field), "-12.50346789");
    EXPECT_EQ(options_changed(), notified) << "typing alone notified, slot " << slot;
    platform::mui::user_return(field);
    EXPECT_EQ(options_changed(), ++notified) << "slot " << slot;
  }
}

// The edge cases of the engine, each on the whole image and on a small
// rectangle, which must make no difference: every pixel is recomputed.
TEST_P(KernelPluginTest, KernelsOnTheWholeImage) {
  using Pixel = std::function<int(const std::vector<uint8_t>& in, int32_t x, int32_t y, int channel)>;
  constexpr int32_t kWidth = 13;
  constexpr int32_t kHeight = 9;
  const auto at = [](const std::vector<uint8_t>& in, int32_t x, int32_t y, int channel) {
    x = (x % kWidth + kWidth) % kWidth;
    y = (y % kHeight + kHeight) % kHeight;
    return static_cast<int>(in[(static_cast<size_t>(y) * kWidth + x) * 4 + channel]);
  };
  const std::string sixty = "123456789012345678901234567890123456789012345678901234567890";
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> cells;  // (slot, text); the others stay "0"
    const char* factor;
    const char* bias;
    Pixel expected;
  };
  const int centre = cell(0, 0);
  const int hh = h();
  const Case cases[] = {
      {"initial values", {}, "1.0", "0.0", [](auto&, int, int, int) { return 0; }},
      {"centre", {{centre, "1"}}, "1", "0", [&](auto& in, int x, int y, int c) { return at(in, x, y, c); }},
      {"left neighbour",
       {{cell(-1, 0), "1"}},
       "1",
       "0",
       [&](auto& in, int x, int y, int c) { return at(in, x - 1, y, c); }},
      {"upper neighbour",
       {{cell(0, -1), "1"}},
       "1",
       "0",
       [&](auto& in, int x, int y, int c) { return at(in, x, y - 1, c); }},
      {"far corner",
       {{cell(hh, -hh), "1"}},
       "1",
       "0",
       [&](auto& in, int x, int y, int c) { return at(in, x + hh, y - hh, c); }},
      {"difference",
       {{cell(0, 0), "2"}, {cell(-1, 0), "-1"}},
       "1",
       "0.5",
       [&](auto& in, int x, int y, int c) { return std::clamp(2 * at(in, x, y, c) - at(in, x - 1, y, c), 0, 255); }},
      {"halving", {{centre, "1"}}, "2", "0", [&](auto& in, int x, int y, int c) { return at(in, x, y, c) / 2; }},
      {"bias 255", {}, "1", "255", [](auto&, int, int, int) { return 255; }},
      {"bias 254.9", {}, "1", "254.9", [](auto&, int, int, int) { return 254; }},
      {"bias -3", {}, "1", "-3", [](auto&, int, int, int) { return 0; }},
      {"bias 300", {}, "1", "300", [](auto&, int, int, int) { return 255; }},
      {"empty factor",
       {{centre, "1"}},
       "",
       "7",
       [&](auto& in, int x, int y, int c) { return at(in, x, y, c) > 0 ? 255 : 0; }},
      {"factor 0",
       {{centre, "1"}},
       "0",
       "7",
       [&](auto& in, int x, int y, int c) { return at(in, x, y, c) > 0 ? 255 : 0; }},
      {"factor 0, negative sums", {{centre, "-1"}}, "0", "7", [](auto&, int, int, int) { return 0; }},
      {"factor -0", {{centre, "1"}}, "-0", "7", [](auto&, int, int, int) { return 0; }},
      {"factor -0, negative sums",
       {{centre, "-1"}},
       "-0",
       "0",
       [&](auto& in, int x, int y, int c) { return at(in, x, y, c) > 0 ? 255 : 0; }},
      {"a 60-digit coefficient",
       {{centre, sixty}},
       "1",
       "0",
       [&](auto& in, int x, int y, int c) { return at(in, x, y, c) > 0 ? 255 : 0; }},
      {"text after the number",
       {{centre, "1.0.5"}, {cell(-1, 0), "-"}},
       "2-",
       "1..",
       [&](auto& in, int x, int y, int c) { return (at(in, x, y, c) + 2) / 2; }},
  };
  ASSERT_NE(create_gui(library_), nullptr);
  const PixelRect rects[] = {{0, 0, kWidth, kHeight}, {2, 3, 5, 6}};
  for (const Case& c : cases) {
    for (int i = 0; i < cells(); ++i) type_into(i, "0");
    for (const auto& [slot, text] : c.cells) type_into(slot, text.c_str());
    type_into(factor_slot(), c.factor);
    type_into(bias_slot(), c.bias);
    for (const PixelRect& rect : rects) {
      SCOPED_TRACE(testing::Message() << c.name << ", rectangle " << rect.left << "," << rect.top << "," << rect.right
                                      << "," << rect.bottom);
      TestImage image(kWidth, kHeight, 11);
      add_extremes(image);
      const std::vector<uint8_t> before = image.bytes();
      process(library_, image.record(), rect);
      for (int32_t y = 0; y < kHeight; ++y) {
        for (int32_t x = 0; x < kWidth; ++x) {
          ASSERT_EQ(image.at(x, y)[kAlpha], at(before, x, y, kAlpha)) << x << "," << y;
          for (int channel = kRed; channel <= kBlue; ++channel) {
            ASSERT_EQ(image.at(x, y)[channel], c.expected(before, x, y, channel))
                << "pixel " << x << "," << y << " channel " << channel;
          }
        }
      }
    }
  }
}

// A one-pixel-wide image: every horizontal offset lands on column 0; likewise
// rows for a one-pixel-high image.
TEST_P(KernelPluginTest, OnePixelWideAndHighImages) {
  ASSERT_NE(create_gui(library_), nullptr);
  struct Case {
    int32_t width, height;
    int dx, dy;
    int32_t source_dx, source_dy;  // where the result comes from
  };
  const Case cases[] = {
      {1, 7, -1, 0, 0, 0}, {1, 7, h(), -1, 0, -1}, {7, 1, 0, -1, 0, 0}, {7, 1, -1, h(), -1, 0}, {1, 1, h(), -h(), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", offset " << c.dx << "," << c.dy);
    for (int i = 0; i < cells(); ++i) type_into(i, i == cell(c.dx, c.dy) ? "1" : "0");
    TestImage image(c.width, c.height, 3);
    const std::vector<uint8_t> before = image.bytes();
    process(library_, image.record(), image.whole());
    for (int32_t y = 0; y < c.height; ++y) {
      for (int32_t x = 0; x < c.width; ++x) {
        const int32_t sx = ((x + c.source_dx) % c.width + c.width) % c.width;
        const int32_t sy = ((y + c.source_dy) % c.height + c.height) % c.height;
        const uint8_t* source = before.data() + (static_cast<size_t>(sy) * c.width + sx) * 4;
        for (int channel = kRed; channel <= kBlue; ++channel) {
          EXPECT_EQ(image.at(x, y)[channel], source[channel]) << x << "," << y;
        }
      }
    }
  }
}

// Random kernels typed as a user would, random sizes and rectangles: the
// plug-in (its chosen kernel, column runs between reports) gives the reference
// loop's bytes.
TEST_P(KernelPluginTest, MatchesTheReferenceLoopOnRandomImages) {
  ASSERT_NE(create_gui(library_), nullptr);
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    std::mt19937 random(seed);
    const auto number = [&] {
      static const char* const kTexts[] = {"0", "1", "-1", "2", "0.5", "-0.25", "3.75", ".125", "-2", "10", "-0"};
      return kTexts[random() % std::size(kTexts)];
    };
    convolution::Job job;
    job.size = n();
    for (int i = 0; i < cells(); ++i) {
      const char* text = number();
      type_into(i, text);
      job.coefficients[i] = convolution::parse_field(text);
    }
    const char* factor = random() % 4 == 0 ? "0" : number();
    const char* bias = number();
    type_into(factor_slot(), factor);
    type_into(bias_slot(), bias);
    job.reciprocal = convolution::reciprocal_of(convolution::parse_field(factor));
    job.bias = convolution::parse_field(bias);

    const int32_t width = 1 + static_cast<int32_t>(random() % 300);
    const int32_t height = 1 + static_cast<int32_t>(random() % 20);
    TestImage image(width, height, seed);
    const std::vector<uint8_t> before = image.bytes();
    std::vector<uint8_t> expected(before.size());
    job.copy = before.data();
    job.image = expected.data();
    job.width = width;
    job.height = height;
    convolution::convolve_reference(job, 0, width);
    const int32_t left = static_cast<int32_t>(random() % width);
    const int32_t right = left + static_cast<int32_t>(random() % (width - left + 1));
    process(library_, image.record(), {left, 0, right, height});
    ASSERT_EQ(image.bytes(), expected) << "seed " << seed << ", " << width << " x " << height;
  }
}

TEST_P(KernelPluginTest, TheGaugeCountsImageColumnsWithTheRectanglesStep) {
  ASSERT_NE(create_gui(library_), nullptr);
  struct Case {
    const char* name;
    int32_t width;
    PixelRect rect;
    std::vector<int> reports;
  };
  std::vector<int> past_100;  // one column of a 64-pixel-wide image: every column reports 100 more
  for (int v = 100; v <= 6400; v += 100) past_100.push_back(v);
  std::vector<int> every_tenth;  // a step of 10: every column reports 10 more
  for (int v = 10; v <= 1000; v += 10) every_tenth.push_back(v);
  const Case cases[] = {
      {"the whole of 100 columns", 100, {0, 0, 100, 4}, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
      {"a tenth of the columns", 100, {30, 1, 40, 3}, every_tenth},
      {"one column of 64", 64, {5, 0, 6, 4}, past_100},
      {"no columns", 20, {7, 0, 7, 4}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestImage image(c.width, 4);
    clear_gauge_log();
    process(library_, image.record(), c.rect);
    EXPECT_EQ(gauge_log(), progress_of(c.reports));
  }
}

// Each report comes after every earlier column is written and before its own
// column is: the engine's runs of columns end exactly where the gauge reports.
TEST_P(KernelPluginTest, EachReportSeesTheColumnsBeforeItWritten) {
  ASSERT_NE(create_gui(library_), nullptr);
  struct Case {
    int32_t width;
    PixelRect rect;
  };
  const Case cases[] = {{700, {0, 0, 700, 3}}, {90, {10, 0, 13, 3}}, {40, {2, 1, 3, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " columns, rectangle " << c.rect.left << ".." << c.rect.right);
    // The reporter's arithmetic, to know at which columns it reports.
    std::vector<int32_t> report_columns;
    const float step = static_cast<float>(100.0 / static_cast<double>(static_cast<float>(c.rect.right - c.rect.left)));
    float acc = 0.0f;
    for (int32_t x = 0; x < c.width; ++x) {
      acc = acc + step;
      if (acc >= 10.0f) {
        report_columns.push_back(x);
        acc = 0.0f;
      }
    }
    // The panel's initial kernel turns every colour byte to 0; the image has none.
    TestImage image(c.width, 3, 5);
    for (int32_t y = 0; y < 3; ++y) {
      for (int32_t x = 0; x < c.width; ++x) image.set(x, y, 200, 1 + x % 250, 1 + y, 9);
    }
    std::vector<int32_t> written_at_reports;
    bool prefix = true;
    platform::mui::observe_sets(gauge_, [&](Object*, Tag tag, IPTR value) {
      if (tag != MUIA_Gauge_Current || value == 0) return;
      int32_t written = 0;
      while (written < c.width && image.at(written, 0)[kRed] == 0) ++written;
      for (int32_t x = 0; x < c.width; ++x) {
        for (int32_t y = 0; y < 3; ++y) prefix = prefix && (image.at(x, y)[kRed] == 0) == (x < written);
      }
      written_at_reports.push_back(written);
    });
    process(library_, image.record(), c.rect);
    EXPECT_TRUE(prefix) << "a report saw columns written out of order";
    EXPECT_EQ(written_at_reports, report_columns);
    platform::mui::dispose(gauge_);
    gauge_ = platform::mui::new_gauge();
    create_gui(library_);
  }
}

TEST_P(KernelPluginTest, WithoutAGaugeTheImageIsFilteredAllTheSame) {
  create_gui(library_, /*with_gauge=*/false);
  type_into(cell(-1, 0), "1");
  TestImage image(9, 5, 4);
  const std::vector<uint8_t> before = image.bytes();
  process(library_, image.record(), {3, 1, 4, 2});
  for (int32_t y = 0; y < 5; ++y) {
    for (int32_t x = 0; x < 9; ++x) {
      EXPECT_EQ(0, std::memcmp(image.at(x, y) + 1, before.data() + (y * 9 + (x + 8) % 9) * 4 + 1, 3));
    }
  }
  EXPECT_TRUE(gauge_log().empty());
}

// Before any panel the fields read as their initial texts: the zero kernel.
TEST_P(KernelPluginTest, WorksBeforeAnyPanelWasBuilt) {
  TestImage image(6, 4, 2);
  const std::vector<uint8_t> before = image.bytes();
  process(library_, image.record(), image.whole());
  for (int32_t y = 0; y < 4; ++y) {
    for (int32_t x = 0; x < 6; ++x) {
      EXPECT_EQ(image.at(x, y)[kAlpha], before[(y * 6 + x) * 4]);
      EXPECT_EQ(image.at(x, y)[kRed] | image.at(x, y)[kGreen] | image.at(x, y)[kBlue], 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Plugins, KernelPluginTest, ::testing::ValuesIn(kPlugins), name_of);

}  // namespace
