// waves.plugin: the fast row against the reference loop, the plug-in against the
// reference loop, the centre pixel and the aspect factors, "Smear" bounds and
// "Clear" truncation, phase 180 against 0, rectangles too small for the
// geometry, the gauge, the "Realtime" rules, the panel and a clean outcome
// whatever fails.
#include "filters/displacement/waves.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "support/pictures.h"
#include "support/plugin_facts.h"

namespace {

using test_support::RecordingHost;
using test_support::TestImage;
using test_support::Where;

// The slots through which the tests set and read the gadgets, taken from the plug-in's header so
// that both sides use the same numbers.
constexpr int32_t kMode = waves::kMode.slot;
constexpr int32_t kAmplitude = waves::kAmplitude.slot;
constexpr int32_t kPhase = waves::kPhase.slot;
constexpr int32_t kWavelength = waves::kWavelength.slot;
constexpr int32_t kRealtime = waves::kRealtimeSlot;
const test_support::GaugeTexts kGauge = test_support::facts("waves").gauge;

// The remainder by 361 lets both 0 and 360 occur, the two ends of the phase slider. Amplitude and
// wavelength start at 1, as their sliders do. The order of the draws is fixed by the braced list.
WavesOptions random_options(std::mt19937& random) {
  return {static_cast<int32_t>(random() % 361), 1 + static_cast<int32_t>(random() % 100),
          1 + static_cast<int32_t>(random() % 50), static_cast<int32_t>(random() % 2)};
}

std::string describe(const WavesOptions& o) {
  return "phase " + std::to_string(o.phase) + " amplitude " + std::to_string(o.amplitude) + " wavelength " +
         std::to_string(o.wavelength) + " mode " + std::to_string(o.mode);
}

// The same plan as for a single call of the plug-in: geometry first, then the rows from top to
// bottom, with the shifts shared between mirror rows.
TEST(WavesKernel, MatchesTheReferenceLoop) {
  std::mt19937 random(8086);
  for (int trial = 0; trial < 300; ++trial) {
    const uint32_t seed = random();
    std::mt19937 case_random(seed);
    // Width and height start at 2, as there is no geometry for less. The plug-in's handling of
    // smaller rectangles has a test of its own.
    const int32_t w = 2 + static_cast<int32_t>(case_random() % 70);
    const int32_t h = 2 + static_cast<int32_t>(case_random() % 40);
    const WavesOptions o = random_options(case_random);
    SCOPED_TRACE(testing::Message() << w << "x" << h << " " << describe(o) << " (seed " << seed << ")");
    std::vector<uint8_t> copy(static_cast<size_t>(w) * h * kPixelBytes);
    for (uint8_t& b : copy) b = static_cast<uint8_t>(case_random());
    // The rows below get only this geometry and no separate pointer to the pixels, so the copy has
    // to stay in place until the last row is done.
    const WavesGeometry g = waves_geometry(copy.data(), w, h, o);
    // Rows below the centre use the shifts of their mirror row above it.
    const size_t count = static_cast<size_t>(waves_shift_count(w));
    // Room for the kept rows only, each with count shifts.
    std::vector<double> shifts(count * static_cast<size_t>(waves_kept_rows(h)));
    for (int32_t r = 0; r < h; ++r) {
      double* mine = shifts.data() + count * static_cast<size_t>(waves_kept_row(g, r));
      // Only some rows fill their place in the buffer; the others read what an earlier row left
      // there. This is why r has to run upwards: in another order a mirror row would find zeros or
      // stale values.
      if (waves_computes_kept_row(g, r)) waves_shifts(g, r, mine);
      // The extra byte at the end is compared as well, so a write past the row is found. Both
      // buffers begin with the same filling, which also exposes pixels the fast row leaves out.
      std::vector<uint8_t> expected(static_cast<size_t>(w) * kPixelBytes + 1, 0x33);
      std::vector<uint8_t> row = expected;
      waves_row_reference(g, r, expected.data());
      waves_row(g, r, mine, row.data());
      ASSERT_EQ(row, expected) << "row " << r;
    }
  }
}

std::vector<uint8_t> waved(const std::vector<uint8_t>& bytes, int32_t width, const PixelRect& rect,
                           const WavesOptions& o) {
  // Without a geometry the plug-in leaves the picture alone, so the oracle returns the bytes it
  // was given and never calls waves_geometry for such a size.
  if (!waves_has_geometry(rect.right - rect.left, rect.bottom - rect.top)) return bytes;
  return test_support::filtered(bytes, width, rect,
                                [&](const uint8_t* copy, int32_t w, int32_t h, int32_t r, uint8_t* out) {
                                  // Built anew for each row, which costs time but changes nothing,
                                  // as only r differs between the calls. It also keeps the oracle
                                  // free of any shared shifts.
                                  waves_row_reference(waves_geometry(copy, w, h, o), r, out);
                                });
}

class WavesTest : public test_support::OnePlugin {
 protected:
  WavesTest() : OnePlugin("waves.plugin") {}
  // Sets all four options through the gadgets, so the panel has to be there first and no value
  // survives from an earlier case.
  void set_options(const WavesOptions& o) {
    test_support::user_set(library_, kPhase, MUIA_Numeric_Value, o.phase);
    test_support::user_set(library_, kAmplitude, MUIA_Numeric_Value, o.amplitude);
    test_support::user_set(library_, kWavelength, MUIA_Numeric_Value, o.wavelength);
    test_support::user_set(library_, kMode, MUIA_Radio_Active, o.mode);
  }
};

TEST_F(WavesTest, MatchesTheReferenceLoop) {
  std::mt19937 random(31337);
  ASSERT_NE(create_gui(library_), nullptr);
  // 2 x 2 is the smallest picture with a geometry. 47 x 61 is taller than wide and 230 x 9 much
  // wider than high, so each of the two aspect factors gets its turn.
  const std::pair<int32_t, int32_t> sizes[] = {{2, 2}, {15, 8}, {47, 61}, {230, 9}};
  for (const auto& [width, height] : sizes) {
    for (const PixelRect& rect : test_support::rects_for(width, height, static_cast<uint32_t>(width * height))) {
      const WavesOptions o = random_options(random);
      SCOPED_TRACE(testing::Message() << width << "x" << height << " rect " << rect.left << "," << rect.top << ","
                                      << rect.right << "," << rect.bottom << " " << describe(o));
      TestImage image(width, height, random());
      const std::vector<uint8_t> before = image.bytes();
      set_options(o);
      EXPECT_EQ(process(library_, image.record(), rect), 1u);
      EXPECT_EQ(image.bytes(), waved(before, width, rect, o));
    }
  }
}

// At the centre rho is 0, so s = amplitude x sin(phi), and the source lies
// s / kx to the right and s / ky below. Phases 90 and 270 give sines of
// exactly 1 and -1.
TEST_F(WavesTest, TheCentrePixel) {
  // An empty source stands for a blank pixel, which is also what where returns for one.
  struct Case {
    int32_t width, height;
    WavesOptions options;
    std::optional<Where> source;
  };
  // In the 9 x 9 picture the centre is (4, 4), and a shift of 2 leads to (6, 6). In 40 x 20 it is
  // (20, 10): a shift of 4 gives 20 + 4 = 24 across but 10 + 4 / 2 = 12 down. The wavelength does
  // not matter, as rho is 0 here.
  const Case cases[] = {
      {9, 9, {0, 5, 10, kWavesSmear}, Where{4, 4}},  // phase 0: its own value
      {10, 10, {0, 5, 10, kWavesClear}, Where{5, 5}},
      {9, 9, {90, 2, 10, kWavesSmear}, Where{6, 6}},
      {9, 9, {270, 2, 10, kWavesClear}, Where{2, 2}},
      {9, 9, {90, 100, 10, kWavesSmear}, Where{7, 7}},   // beyond: column and row W - 2
      {9, 9, {270, 100, 10, kWavesSmear}, Where{0, 0}},  // before: column and row 0
      {9, 9, {90, 100, 10, kWavesClear}, std::nullopt},
      {9, 9, {270, 100, 10, kWavesClear}, std::nullopt},
      {40, 20, {90, 4, 10, kWavesClear}, Where{24, 12}},  // ky = 2: half the shift downwards
      {20, 40, {90, 4, 10, kWavesClear}, Where{12, 24}},  // kx = 2
  };
  create_gui(library_);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << describe(c.options));
    TestImage image(c.width, c.height);
    test_support::fill_positions(image);
    set_options(c.options);
    process(library_, image.record(), image.whole());
    // Halving the size as an integer gives the centre for even sizes too: 10 / 2 is 5.
    EXPECT_EQ(test_support::where(image.at(c.width / 2, c.height / 2)), c.source);
  }
}

// 2 x 2, amplitude 1, wavelength 1, phase 44: the three outer pixels have
// sources near (-0.88, -0.88), (0.31, -0.69) and (-0.69, 0.31), the centre
// (1.69, 1.69). "Clear" truncates toward zero, so none is blank; "Smear"
// bounds everything by W - 2 = H - 2 = 0.
TEST_F(WavesTest, ClearTruncatesAndSmearBoundsByWidthMinusTwo) {
  create_gui(library_);
  for (int32_t mode : {kWavesClear, kWavesSmear}) {
    SCOPED_TRACE(testing::Message() << "mode " << mode);
    TestImage image(2, 2);
    test_support::fill_positions(image);
    set_options({44, 1, 1, mode});
    process(library_, image.record(), image.whole());
    // 1.69 is cut to 1, so "Clear" keeps the centre in place, while the bound of 0 pulls it to the
    // corner under "Smear". The outer pixels tell the rounding apart only under "Clear": rounding
    // -0.88 down would give -1 and a blank pixel.
    const Where centre = mode == kWavesClear ? Where{1, 1} : Where{0, 0};
    EXPECT_EQ(test_support::where(image.at(0, 0)), (Where{0, 0}));
    EXPECT_EQ(test_support::where(image.at(1, 0)), (Where{0, 0}));
    EXPECT_EQ(test_support::where(image.at(0, 1)), (Where{0, 0}));
    EXPECT_EQ(test_support::where(image.at(1, 1)), centre);
  }
}

// Phase 180 negates the shift of phase 0. On a square the source is the pixel
// plus the shift on both axes, truncated: floor(s) + floor(-s) is 0 or -1.
// The wavelength keeps the sine's argument below pi away from the centre,
// where both phases give a shift of (nearly) 0.
TEST_F(WavesTest, PhaseHalfATurnShiftsTheOtherWay) {
  create_gui(library_);
  // Returns for each pixel how far away its source lies, row by row, or nothing if it is blank.
  // Both phases start from a fresh picture.
  auto offsets = [&](LONG phase) {
    TestImage image(41, 41);
    test_support::fill_positions(image);
    set_options({phase, 5, 50, kWavesClear});
    process(library_, image.record(), image.whole());
    std::vector<std::optional<Where>> out;
    for (int32_t y = 0; y < 41; ++y) {
      for (int32_t x = 0; x < 41; ++x) {
        const std::optional<Where> from = test_support::where(image.at(x, y));
        out.push_back(from ? std::optional<Where>(Where{from->x - x, from->y - y}) : std::nullopt);
      }
    }
    return out;
  };
  const std::vector<std::optional<Where>> zero = offsets(0);
  const std::vector<std::optional<Where>> half = offsets(180);
  int shifted = 0;
  for (size_t i = 0; i < zero.size(); ++i) {
    // A pixel that is blank in either picture has no offset to compare. This happens near the
    // border, where one of the two shifts leads outside.
    if (!zero[i] || !half[i]) continue;
    // For a shift of 2.4 the offsets are 2 and -3, so the sum is -1; for a shift of exactly 2 they
    // cancel out to 0.
    const int32_t sum_x = zero[i]->x + half[i]->x;
    const int32_t sum_y = zero[i]->y + half[i]->y;
    EXPECT_TRUE((sum_x == 0 || sum_x == -1) && (sum_y == 0 || sum_y == -1))
        << "pixel " << i % 41 << "," << i / 41 << ": " << zero[i]->x << "," << zero[i]->y << " and " << half[i]->x
        << "," << half[i]->y;
    // Counts the pixels whose shift is large enough to be more than a matter of rounding. Without
    // this a plug-in that moves nothing would pass, since all its sums are 0.
    if (zero[i]->x >= 2) ++shifted;
  }
  EXPECT_GT(shifted, 100);
}

TEST_F(WavesTest, ClearWithAHugeAmplitudeBlanksMost) {
  create_gui(library_);
  TestImage image(12, 12);
  test_support::fill_positions(image);
  set_options({0, 100, 3, kWavesClear});
  process(library_, image.record(), image.whole());
  int blank = 0;
  for (int32_t y = 0; y < 12; ++y) {
    for (int32_t x = 0; x < 12; ++x) blank += test_support::where(image.at(x, y)) ? 0 : 1;
  }
  // 72 is half of the 144 pixels, so more than half of them must be blank.
  EXPECT_GT(blank, 72);
}

// Less than 2 pixels wide or high: unchanged, the gauge started and finished.
TEST_F(WavesTest, TooSmallForTheGeometry) {
  // One column, one row, a single pixel, nothing at all, and one row at the top edge: in each of
  // them at least one side is shorter than 2.
  const PixelRect rects[] = {{3, 0, 4, 6}, {0, 2, 7, 3}, {5, 5, 6, 6}, {2, 2, 2, 2}, {0, 0, 7, 1}};
  create_gui(library_);
  // Options that could not go unnoticed: with a phase of 90 and an amplitude of 100, "Clear" would
  // blank the centre of any rectangle this small.
  set_options({90, 100, 1, kWavesClear});
  for (const PixelRect& rect : rects) {
    SCOPED_TRACE(testing::Message() << rect.left << "," << rect.top << "," << rect.right << "," << rect.bottom);
    TestImage image(7, 6);
    const std::vector<uint8_t> before = image.bytes();
    // The log is kept from one rectangle to the next, so it is emptied before each run.
    clear_gauge_log();
    process(library_, image.record(), rect);
    EXPECT_EQ(image.bytes(), before);
    EXPECT_EQ(gauge_log(), test_support::progress_log(kGauge, {}));
  }
}

// Eight rows, a step of 12.5: the threshold is 25 up to 200 columns, 10 above.
TEST_F(WavesTest, Gauge) {
  create_gui(library_);
  // One picture serves both runs. Its content changes in the first, but the log depends only on
  // the size of the rectangle.
  TestImage image(201, 8);
  process(library_, image.record(), {0, 0, 200, 8});
  EXPECT_EQ(gauge_log(), test_support::progress_log(kGauge, {25, 50, 75, 100}));
  clear_gauge_log();
  process(library_, image.record(), {0, 0, 201, 8});
  EXPECT_EQ(gauge_log(), test_support::progress_log(kGauge, {12, 25, 37, 50, 62, 75, 87, 100}));
}

// No image touches nothing. No memory for the copy still resets the gauge;
// without memory for the shared shifts each row computes its own, to the same
// bytes.
TEST_F(WavesTest, Failures) {
  create_gui(library_);
  HostImage empty{0, 10, 10, 32, 5, 5, nullptr};
  EXPECT_EQ(process(library_, &empty, {0, 0, 10, 10}), 1u);
  EXPECT_TRUE(gauge_log().empty());
  TestImage image(20, 10);
  const std::vector<uint8_t> before = image.bytes();
  // Written out because no option is set in this test: these are the values of a new panel, the
  // same that ThePanel checks.
  const WavesOptions initial{0, 1, 1, kWavesSmear};
  // Allocation 0 is the copy, and its failure leaves the picture as it was. Allocation 1 is the
  // buffer for the shifts, whose loss may cost time but no pixel. Ten rows make steps of 10, so
  // with a threshold of 25 the gauge shows 30, 60 and 90, and 100 is only 10 further.
  const struct {
    long failing;
    std::vector<uint8_t> result;
    std::vector<std::string> log;
  } cases[] = {
      {0, before, {"0", "Ready"}},
      {1, waved(before, 20, image.whole(), initial), test_support::progress_log(kGauge, {30, 60, 90})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "allocation " << c.failing << " fails");
    // Puts the original pixels back, so that each case starts from the picture its expected result
    // was worked out from.
    std::copy(before.begin(), before.end(), image.record()->pixels);
    platform::FaultPlan plan;
    plan.fail_allocation = c.failing;
    platform::set_faults(plan);
    clear_gauge_log();
    EXPECT_EQ(process(library_, image.record(), image.whole()), 1u);
    // Makes sure that the planned failure really took place; otherwise the second case would pass
    // without having tested anything. It is read while the plan is still in force.
    EXPECT_EQ(platform::fault_counters().failed, 1);
    platform::clear_faults();
    EXPECT_EQ(image.bytes(), c.result);
    EXPECT_EQ(gauge_log(), c.log);
  }
}

// While "Realtime" is selected every option notifies, while it is cleared none.
TEST_F(WavesTest, RealtimeSwitchesEveryOption) {
  // The mode falls silent along with the sliders here. Each change made while "Realtime" is
  // cleared must leave the running total in the last column as it was, and selecting the mark
  // again must not deliver those changes later.
  const std::vector<UserStep> steps = {
      {"phase", kPhase, MUIA_Numeric_Value, 10, 1},
      {"amplitude", kAmplitude, MUIA_Numeric_Value, 10, 2},
      {"wavelength", kWavelength, MUIA_Numeric_Value, 10, 3},
      {"mode", kMode, MUIA_Radio_Active, 1, 4},
      {"clear Realtime", kRealtime, MUIA_Selected, FALSE, 4},
      {"phase", kPhase, MUIA_Numeric_Value, 11, 4},
      {"amplitude", kAmplitude, MUIA_Numeric_Value, 11, 4},
      {"wavelength", kWavelength, MUIA_Numeric_Value, 11, 4},
      {"mode", kMode, MUIA_Radio_Active, 0, 4},
      {"select Realtime", kRealtime, MUIA_Selected, TRUE, 4},
      {"clear Realtime", kRealtime, MUIA_Selected, FALSE, 4},
      {"select Realtime", kRealtime, MUIA_Selected, TRUE, 4},
      {"mode", kMode, MUIA_Radio_Active, 1, 5},
      {"phase", kPhase, MUIA_Numeric_Value, 360, 6},
      {"amplitude", kAmplitude, MUIA_Numeric_Value, 100, 7},
      {"wavelength", kWavelength, MUIA_Numeric_Value, 50, 8},
  };
  ASSERT_NE(create_gui(library_), nullptr);
  // Only the running totals are checked, so a notification attached twice would show as a total
  // that is too high.
  play(library_, steps);
}

TEST_F(WavesTest, ThePanel) {
  Object* top = create_gui(library_);
  ASSERT_NE(top, nullptr);
  using platform::mui::children, platform::mui::get, platform::mui::kind, platform::mui::text;
  using Kind = platform::mui::Kind;
  auto g = [&](int slot) { return test_support::gadget(library_, slot); };
  const std::vector<Object*> rows = children(top);
  ASSERT_EQ(rows.size(), 5u);
  for (Object* row : rows) EXPECT_EQ(get(row, MUIA_Group_Horiz), std::optional<IPTR>(TRUE));
  // The radio is the middle one of three items; its neighbours are not examined.
  ASSERT_EQ(children(rows[0]).size(), 3u);
  EXPECT_EQ(children(rows[0])[1], g(kMode));
  EXPECT_EQ(platform::mui::frame_title(g(kMode)), "Mode");
  EXPECT_EQ(platform::mui::entries(g(kMode)), (std::vector<std::string>{"Smear", "Clear"}));
  struct Slider {
    const char* label;
    int slot;
    IPTR min, max;
  };
  // The texts are compared as the panel shows them. The minimum also serves as the expected
  // starting value, which is 0 for the phase and 1 for the other two.
  const Slider sliders[] = {
      {"Phase", kPhase, 0, 360}, {"Amplitude", kAmplitude, 1, 100}, {"Wavelenght", kWavelength, 1, 50}};
  // The sliders follow the row with the mode, so sliders[i] belongs to rows[1 + i].
  for (size_t i = 0; i < 3; ++i) {
    const Slider& s = sliders[i];
    const std::vector<Object*> items = children(rows[1 + i]);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(text(items[0]), s.label);
    EXPECT_EQ(items[1], g(s.slot));
    EXPECT_EQ(kind(g(s.slot)), Kind::Slider);
    EXPECT_EQ(get(g(s.slot), MUIA_Numeric_Min), std::optional<IPTR>(s.min));
    EXPECT_EQ(get(g(s.slot), MUIA_Numeric_Max), std::optional<IPTR>(s.max));
    EXPECT_EQ(get(g(s.slot), MUIA_Numeric_Value), std::optional<IPTR>(s.min));
  }
  const std::vector<Object*> last = children(rows[4]);
  // Checked before last[1] and last[2] are read.
  ASSERT_EQ(last.size(), 4u);
  EXPECT_EQ(text(last[1]), "Realtime");
  EXPECT_EQ(last[2], g(kRealtime));
  EXPECT_EQ(get(g(kRealtime), MUIA_Selected), std::optional<IPTR>(TRUE));
}

}  // namespace
