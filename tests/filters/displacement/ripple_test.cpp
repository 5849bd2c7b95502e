// ripple.plugin: the fast row against the reference loop, the plug-in against the
// reference loop, the floor at -0.5 under each edge rule, the sawtooth of period 1
// (a plain shift, wrapped as often as needed), the gauge's threshold at 200
// columns, the "Realtime" rules, the panel and a clean outcome whatever fails.
#include "filters/displacement/ripple.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "support/pictures.h"
#include "support/plugin_facts.h"

namespace {

using test_support::RecordingHost;
using test_support::TestImage;

// The slots come from the plug-in's own header, so the tests reach each gadget by the number the
// panel gives it. They are the first argument after the library in user_set, value_of and gadget.
constexpr int32_t kPeriod = ripple::kPeriod.slot;
constexpr int32_t kAmplitude = ripple::kAmplitude.slot;
constexpr int32_t kOrientation = ripple::kOrientation.slot;
constexpr int32_t kWave = ripple::kWave.slot;
constexpr int32_t kEdges = ripple::kEdges.slot;
constexpr int32_t kRealtime = ripple::kRealtimeSlot;
constexpr int32_t kPhase = ripple::kPhase.slot;
// The texts the gauge tests hand to progress_log, which turns a list of percentages into the
// complete log expected of a run.
const test_support::GaugeTexts kGauge = test_support::facts("ripple").gauge;

// Draws stay inside the ranges that ThePanel expects of the gadgets, for example 1 + random % 200
// gives 1..200 for the period. A braced list is evaluated from left to right, so the same
// generator state gives the same options with any compiler.
RippleOptions random_options(std::mt19937& random) {
  return {1 + static_cast<int32_t>(random() % 200), 1 + static_cast<int32_t>(random() % 200),
          1 + static_cast<int32_t>(random() % 360), static_cast<int32_t>(random() % 2),
          static_cast<int32_t>(random() % 2),       static_cast<int32_t>(random() % 3)};
}

// The text goes into the failure trace, with the numbers in the order of the RippleOptions
// initialiser, so that a failing case can be typed back in as {period, amplitude, phase,
// orientation, wave, edges}.
std::string describe(const RippleOptions& o) {
  return "period " + std::to_string(o.period) + " amplitude " + std::to_string(o.amplitude) + " phase " +
         std::to_string(o.phase) + " orientation " + std::to_string(o.orientation) + " wave " + std::to_string(o.wave) +
         " edges " + std::to_string(o.edges);
}

// Each trial draws a seed and feeds a generator of its own from it, so one case can be rebuilt
// from the printed seed without running the trials before it.
TEST(RippleKernel, MatchesTheReferenceLoop) {
  std::mt19937 random(5150);
  for (int trial = 0; trial < 400; ++trial) {
    const uint32_t seed = random();
    std::mt19937 case_random(seed);
    const int32_t w = 1 + static_cast<int32_t>(case_random() % 70);
    const int32_t h = 1 + static_cast<int32_t>(case_random() % 40);
    RippleOptions o = random_options(case_random);
    // Left to random_options, a period of 8 or less would turn up in only 8 of 200 draws. The
    // extra draw comes before the picture's bytes are drawn, so rebuilding a case also needs to
    // know whether its trial number was a multiple of four.
    if (trial % 4 == 0) o.period = 1 + static_cast<int32_t>(case_random() % 8);  // steep waves
    SCOPED_TRACE(testing::Message() << w << "x" << h << " " << describe(o) << " (seed " << seed << ")");
    // The cast makes the whole product a size_t one; without it w * h would be worked out in 32
    // bits first.
    std::vector<uint8_t> copy(static_cast<size_t>(w) * h * kPixelBytes);
    for (uint8_t& b : copy) b = static_cast<uint8_t>(case_random());
    // The table of shifts is filled once per trial and then read by every row. Its length depends
    // on the options as well as on the size, so it has to be asked for again whenever either
    // changes.
    std::vector<double> shifts(static_cast<size_t>(ripple_wave_length(o, w, h)));
    ripple_shifts(o, static_cast<int32_t>(shifts.size()), shifts.data());
    const RippleSource source{copy.data(), w, h};
    for (int32_t r = 0; r < h; ++r) {
      // One byte more than the row needs, and the same 0x77 filling for both buffers. The
      // comparison covers that last byte too, so a fast row that writes past its end shows up, and
      // so does a pixel it forgets to write.
      std::vector<uint8_t> expected(static_cast<size_t>(w) * kPixelBytes + 1, 0x77);
      std::vector<uint8_t> row = expected;
      ripple_row_reference(source, r, o, expected.data());
      ripple_row(source, r, o, shifts.data(), row.data());
      // The assertion ends the test at the first differing row, while the trace still names the
      // case.
      ASSERT_EQ(row, expected) << "row " << r;
    }
  }
}

class RippleTest : public test_support::OnePlugin {
 protected:
  RippleTest() : OnePlugin("ripple.plugin") {}
  // Goes through the gadgets as a user would, so the panel must exist first. All six options are
  // set each time, which leaves nothing over from the previous case of a loop.
  void set_options(const RippleOptions& o) {
    test_support::user_set(library_, kPeriod, MUIA_Numeric_Value, o.period);
    test_support::user_set(library_, kAmplitude, MUIA_Numeric_Value, o.amplitude);
    test_support::user_set(library_, kPhase, MUIA_Numeric_Value, o.phase);
    test_support::user_set(library_, kOrientation, MUIA_Radio_Active, o.orientation);
    test_support::user_set(library_, kWave, MUIA_Radio_Active, o.wave);
    test_support::user_set(library_, kEdges, MUIA_Radio_Active, o.edges);
  }
};

// The expected picture for a whole call: filtered supplies the copy and its size for each row, and
// the reference loop fills the row. The plug-in's own fast row has no part in it.
std::vector<uint8_t> rippled(const std::vector<uint8_t>& bytes, int32_t width, const PixelRect& rect,
                             const RippleOptions& o) {
  return test_support::filtered(bytes, width, rect,
                                [&](const uint8_t* copy, int32_t w, int32_t h, int32_t r, uint8_t* out) {
                                  ripple_row_reference({copy, w, h}, r, o, out);
                                });
}

TEST_F(RippleTest, MatchesTheReferenceLoop) {
  std::mt19937 random(99);
  ASSERT_NE(create_gui(library_), nullptr);
  // From a single pixel up to a width of 250, which is more than the largest period and amplitude
  // of 200 and also lies above the gauge's limit of 200 columns.
  const std::pair<int32_t, int32_t> sizes[] = {{1, 1}, {13, 9}, {64, 33}, {250, 7}};
  for (const auto& [width, height] : sizes) {
    for (const PixelRect& rect : test_support::rects_for(width, height, static_cast<uint32_t>(width + height))) {
      const RippleOptions o = random_options(random);
      SCOPED_TRACE(testing::Message() << width << "x" << height << " rect " << rect.left << "," << rect.top << ","
                                      << rect.right << "," << rect.bottom << " " << describe(o));
      TestImage image(width, height, random());
      // Taken before the run because process changes the picture in place, and the oracle needs
      // the pixels as they were.
      const std::vector<uint8_t> before = image.bytes();
      set_options(o);
      EXPECT_EQ(process(library_, image.record(), rect), 1u);
      EXPECT_EQ(image.bytes(), rippled(before, width, rect, o));
    }
  }
}

// The value of the edge rule for an index along an axis of n pixels, worked
// out by hand: -1 is a blank pixel.
int32_t by_rule(int32_t i, int32_t n, int32_t edges) {
  // In C++ the remainder takes the sign of the dividend, hence the second step: for i = -1 and n =
  // 6, -1 % 6 is -1, adding 6 gives 5, and the last column is the result. An index of 21 on 5
  // pixels gives 1.
  if (edges == kRippleWrap) return ((i % n) + n) % n;
  // The index is held at the nearest end: on 5 pixels -1 becomes 0 and 19 becomes 4.
  if (edges == kRippleSmear) return i < 0 ? 0 : i >= n ? n - 1 : i;
  return i >= 0 && i < n ? i : -1;
}

// Expected image: pixel (c, r) from (source_x(c, r), source_y(c, r)), or blank.
std::vector<uint8_t> moved(TestImage& image, const std::function<std::pair<int32_t, int32_t>(int32_t, int32_t)>& from) {
  // The vector starts out as zeros, so a pixel that is skipped below stays four zero bytes, which
  // is what a blank one looks like. The picture is read during the call, so the result has to be
  // worked out before process runs.
  std::vector<uint8_t> out(image.bytes().size());
  for (int32_t r = 0; r < image.height(); ++r) {
    for (int32_t c = 0; c < image.width(); ++c) {
      const auto [x, y] = from(c, r);
      // A negative number in either coordinate is enough to leave the pixel blank.
      if (x >= 0 && y >= 0) std::memcpy(&out[(static_cast<size_t>(r) * image.width() + c) * 4], image.at(x, y), 4);
    }
  }
  return out;
}

// Period 8, phase 3, sawtooth, "Verical": rows 0, 1, 2 have k = 3, 4, 5, so
// w = -0.5, -1, -0.5 and with amplitude 1 the source of column c is c - 0.5
// or c - 1: index c - 1 either way. Column 0 thus takes index -1.
TEST_F(RippleTest, MinusAHalfFloorsToMinusOne) {
  create_gui(library_);
  for (int32_t edges : {kRippleWrap, kRippleSmear, kRippleBlank}) {
    SCOPED_TRACE(testing::Message() << "edges " << edges);
    TestImage image(6, 3, 21);
    // Rows 0 and 2 at column 0 are what separates rounding down from cutting off: -0.5 rounds down
    // to -1 but cuts off to 0. "Wrap" then shows column 5 and "Blank" an empty pixel, while
    // "Smear" gives column 0 either way.
    const std::vector<uint8_t> expected = moved(image, [&](int32_t c, int32_t r) {
      return std::pair{by_rule(c - 1, 6, edges), r};
    });
    set_options({8, 1, 3, kRippleVertical, kRippleSawtooth, edges});
    process(library_, image.record(), image.whole());
    EXPECT_EQ(image.bytes(), expected);
  }
}

// Period 1: k is 0, w is +1 everywhere, and every pixel takes the one
// `amplitude` further along the axis, wrapped as often as needed.
TEST_F(RippleTest, SawtoothOfPeriodOneShiftsByTheAmplitude) {
  create_gui(library_);
  for (int32_t orientation : {kRippleHorizontal, kRippleVertical}) {
    for (int32_t edges : {kRippleWrap, kRippleSmear, kRippleBlank}) {
      // 2 is shorter than both sides, so some pixels stay in range and others leave it. 17 is more
      // than three times either side: column 4 asks for 21, and taking the width of 5 off once
      // would still leave 16.
      for (int32_t amplitude : {2, 17}) {
        SCOPED_TRACE(testing::Message() << "orientation " << orientation << " edges " << edges << " amplitude "
                                        << amplitude);
        TestImage image(5, 4, 8);
        const std::vector<uint8_t> expected = moved(image, [&](int32_t c, int32_t r) {
          // "Vertical" moves pixels along x and "Horizontal" along y, so the index is bounded by 5
          // columns in the first case and 4 rows in the second.
          if (orientation == kRippleVertical) {
            const int32_t x = by_rule(c + amplitude, 5, edges);
            return std::pair{x, x < 0 ? -1 : r};
          }
          const int32_t y = by_rule(r + amplitude, 4, edges);
          return std::pair{y < 0 ? -1 : c, y};
        });
        // The phase of 200 has no influence here, since k stays 0 with a period of 1.
        set_options({1, amplitude, 200, orientation, kRippleSawtooth, edges});
        process(library_, image.record(), image.whole());
        EXPECT_EQ(image.bytes(), expected);
      }
    }
  }
}

// Before any panel: period 1, amplitude 1, "Horizontal", "Wrap": each row
// takes the one below it, the last row the first.
TEST_F(RippleTest, WithoutAPanelTheInitialValues) {
  TestImage image(7, 5, 2);
  // The remainder sends row 4 to row 0. No panel is created in this test, so the options can only
  // come from the plug-in's initial state.
  const std::vector<uint8_t> expected = moved(image, [](int32_t c, int32_t r) { return std::pair{c, (r + 1) % 5}; });
  process(library_, image.record(), image.whole());
  EXPECT_EQ(image.bytes(), expected);
}

// Eight rows, a step of 12.5: the threshold is 25 up to 200 columns, 10 above.
TEST_F(RippleTest, GaugeThresholdFollowsTheWidth) {
  struct Case {
    PixelRect rect;
    std::vector<std::string> log;
  };
  // With 6 rows a step is 16.7 and the threshold 25: 16.7 is too little, 33.3 is shown, 50 is only
  // 16.7 further, 66.7 is shown, and so is 100. The last case has no rows and therefore no
  // percentage at all.
  const Case cases[] = {
      {{0, 0, 200, 8}, test_support::progress_log(kGauge, {25, 50, 75, 100})},
      {{0, 0, 201, 8}, test_support::progress_log(kGauge, {12, 25, 37, 50, 62, 75, 87, 100})},
      {{5, 2, 5, 8}, test_support::progress_log(kGauge, {33, 66, 100})},  // no columns, 6 rows
      {{0, 3, 201, 3}, test_support::progress_log(kGauge, {})},
  };
  create_gui(library_);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rect.right - c.rect.left << " columns");
    expect_gauge_log_of_run(library_, 201, 8, c.rect, c.log);
  }
}

// The radios always notify; the sliders only while "Realtime" is selected,
// exactly once per change however often it was cleared and selected.
TEST_F(RippleTest, RealtimeSwitchesTheSliders) {
  // The last number of a step is the running total of notifications, not the number for that step.
  // Setting a gadget to the value it already has must leave the total alone, as "edges unchanged"
  // does.
  const std::vector<UserStep> steps = {
      {"period", kPeriod, MUIA_Numeric_Value, 5, 1},
      {"amplitude", kAmplitude, MUIA_Numeric_Value, 5, 2},
      {"phase", kPhase, MUIA_Numeric_Value, 5, 3},
      {"orientation", kOrientation, MUIA_Radio_Active, 1, 4},
      {"wave", kWave, MUIA_Radio_Active, 1, 5},
      {"edges", kEdges, MUIA_Radio_Active, 2, 6},
      {"edges unchanged", kEdges, MUIA_Radio_Active, 2, 6},
      {"clear Realtime", kRealtime, MUIA_Selected, FALSE, 6},
      {"period", kPeriod, MUIA_Numeric_Value, 6, 6},
      {"amplitude", kAmplitude, MUIA_Numeric_Value, 6, 6},
      {"phase", kPhase, MUIA_Numeric_Value, 6, 6},
      {"edges", kEdges, MUIA_Radio_Active, 1, 7},
      {"select Realtime", kRealtime, MUIA_Selected, TRUE, 7},
      {"period", kPeriod, MUIA_Numeric_Value, 7, 8},
      {"clear Realtime", kRealtime, MUIA_Selected, FALSE, 8},
      {"select Realtime", kRealtime, MUIA_Selected, TRUE, 8},
      {"clear Realtime", kRealtime, MUIA_Selected, FALSE, 8},
      {"select Realtime", kRealtime, MUIA_Selected, TRUE, 8},
      {"amplitude", kAmplitude, MUIA_Numeric_Value, 200, 9},
      {"phase", kPhase, MUIA_Numeric_Value, 360, 10},
      {"period", kPeriod, MUIA_Numeric_Value, 1, 11},
  };
  ASSERT_NE(create_gui(library_), nullptr);
  play(library_, steps, [&] {
    // Looks at the notifications attached to the sliders as well as at those delivered. Selecting
    // "Realtime" again without removing the old one would give 2 here.
    const size_t expected = test_support::value_of(library_, kRealtime, MUIA_Selected) == TRUE ? 1 : 0;
    for (int slider : {kPeriod, kAmplitude, kPhase}) {
      EXPECT_EQ(platform::mui::notification_count(test_support::gadget(library_, slider), MUIA_Numeric_Value),
                expected);
    }
  });
}

TEST_F(RippleTest, ThePanel) {
  Object* top = create_gui(library_);
  ASSERT_NE(top, nullptr);
  using platform::mui::children, platform::mui::get, platform::mui::kind, platform::mui::text;
  using Kind = platform::mui::Kind;
  auto g = [&](int slot) { return test_support::gadget(library_, slot); };
  const std::vector<Object*> rows = children(top);
  // Stops here when the number of rows is wrong, because the lines below index up to rows[5].
  ASSERT_EQ(rows.size(), 6u);
  // get returns an optional, so a missing attribute fails the comparison just as FALSE does.
  for (Object* row : rows) EXPECT_EQ(get(row, MUIA_Group_Horiz), std::optional<IPTR>(TRUE));
  EXPECT_EQ(children(rows[0]), (std::vector<Object*>{g(kOrientation), g(kWave)}));
  EXPECT_EQ(children(rows[1])[0], g(kEdges));
  EXPECT_EQ(kind(children(rows[1])[1]), Kind::Group);
  const std::pair<const char*, int> labelled[] = {{"Period", kPeriod}, {"Amplitude", kAmplitude}, {"Phase", kPhase}};
  // Rows 2 to 4 hold one slider each, after two rows of radios: i = 0 looks at rows[2], "Period".
  for (size_t i = 0; i < 3; ++i) {
    const std::vector<Object*> items = children(rows[2 + i]);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(text(items[0]), labelled[i].first);
    EXPECT_EQ(get(items[0], MUIA_Text_SetMax), std::optional<IPTR>(TRUE));
    EXPECT_EQ(items[1], g(labelled[i].second));
  }
  // The label and the check mark are items 1 and 2 of four; nothing is asked of the two outer
  // ones.
  const std::vector<Object*> last = children(rows[5]);
  ASSERT_EQ(last.size(), 4u);
  EXPECT_EQ(text(last[1]), "Realtime");
  EXPECT_EQ(last[2], g(kRealtime));
  EXPECT_EQ(get(g(kRealtime), MUIA_Selected), std::optional<IPTR>(TRUE));

  struct Slider {
    int slot;
    IPTR min, max;
  };
  // Each slider starts at its minimum, so one number serves for both checks. The 1 for period and
  // amplitude is the same that WithoutAPanelTheInitialValues relies on.
  for (const Slider& s : {Slider{kPeriod, 1, 200}, Slider{kAmplitude, 1, 200}, Slider{kPhase, 1, 360}}) {
    EXPECT_EQ(kind(g(s.slot)), Kind::Slider);
    EXPECT_EQ(get(g(s.slot), MUIA_Numeric_Min), std::optional<IPTR>(s.min));
    EXPECT_EQ(get(g(s.slot), MUIA_Numeric_Max), std::optional<IPTR>(s.max));
    EXPECT_EQ(get(g(s.slot), MUIA_Numeric_Value), std::optional<IPTR>(s.min));
  }
  struct Radio {
    int slot;
    const char* title;
    std::vector<std::string> entries;
  };
  // The entries are compared letter for letter and in order, since the index of an entry is the
  // value MUIA_Radio_Active carries.
  const Radio radios[] = {{kOrientation, "Orientation", {"Horizontal", "Verical"}},
                          {kWave, "Wave Type", {"Sawtooth", "Sine"}},
                          {kEdges, "Edges", {"Wrap", "Smear", "Blank"}}};
  for (const Radio& r : radios) {
    EXPECT_EQ(platform::mui::frame_title(g(r.slot)), r.title);
    EXPECT_EQ(platform::mui::entries(g(r.slot)), r.entries);
    EXPECT_EQ(get(g(r.slot), MUIA_Radio_Active), std::optional<IPTR>(0));
    EXPECT_EQ(get(g(r.slot), MUIA_Frame), std::optional<IPTR>(MUIV_Frame_Group));
  }
}

// No image, or no memory for the copy or the shifts: nothing is touched, the
// gauge neither.
TEST_F(RippleTest, FailuresTouchNothing) {
  create_gui(library_);
  // A picture with a size but no pixels. The call still returns 1, so the return value says
  // nothing about success, and the checks rest on the bytes and the gauge.
  HostImage empty{0, 10, 10, 32, 5, 5, nullptr};
  EXPECT_EQ(process(library_, &empty, {0, 0, 10, 10}), 1u);
  TestImage image(20, 10);
  const std::vector<uint8_t> before = image.bytes();
  // Number 0 is the copy and number 1 the shifts, so the second pass fails with the copy already
  // in hand.
  for (long failing : {0L, 1L}) {
    platform::FaultPlan plan;
    plan.fail_allocation = failing;
    platform::set_faults(plan);
    EXPECT_EQ(process(library_, image.record(), image.whole()), 1u);
    // The faults end before anything is compared, which limits them to the one call under test.
    platform::clear_faults();
    EXPECT_EQ(image.bytes(), before);
  }
  // The log is not cleared between the runs, so this one check covers all three of them.
  EXPECT_TRUE(gauge_log().empty());
}

}  // namespace
