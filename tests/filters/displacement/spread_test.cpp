// spread.plugin: the division-free remainder and the angle table, the fast row
// against the reference loop, the plug-in against the reference loop with its seed
// from the clock, the half-amounts, where sources may come from, the "Both
// Sizes" coupling and its notifications, the panel, the gauge and a clean
// outcome whatever fails.
#include "filters/displacement/spread.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "support/pictures.h"
#include "support/plugin_facts.h"

namespace {

using test_support::RecordingHost;
using test_support::TestImage;
using test_support::Where;

// Slots of the two sliders and the check mark. The tests move the gadgets through them and also
// read the values back.
constexpr int32_t kX = spread::kAmountX.slot;
constexpr int32_t kY = spread::kAmountY.slot;
constexpr int32_t kBothSizes = spread::kBothSizesSlot;
const test_support::GaugeTexts kGauge = test_support::facts("spread").gauge;

TEST(SpreadArithmetic, FastRemainderIsTheRemainder) {
  // The edges of the 32-bit range and a few odd divisors. The loop adds the even ones up to 256:
  // offsets in -hx..hx - 1 make 2 x hx values, and halves of 1 to 128 give exactly 2, 4, ... 256.
  std::vector<uint32_t> divisors = {1, 3, 7, 62831, 0x7FFFFFFF, 0xFFFFFFFF};
  for (uint32_t d = 2; d <= 256; d += 2) divisors.push_back(d);
  std::mt19937 random(77);
  for (uint32_t d : divisors) {
    // Built once per divisor and then applied to over two thousand numerators, so any value it
    // works out in advance has to hold for small and large ones alike.
    const FastRemainder mod(d);
    // The neighbours of d are where a quotient that is off by one would show. The arithmetic is
    // unsigned, so for the largest divisor d + 1 wraps to 0, which is still a valid numerator.
    std::vector<uint32_t> numerators = {0, 1, d - 1, d, d + 1, 0x7FFFFFFE, 0x7FFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF};
    for (int i = 0; i < 2000; ++i) numerators.push_back(static_cast<uint32_t>(random()));
    for (uint32_t n : numerators) ASSERT_EQ(mod(n), n % d) << n << " mod " << d;
  }
}

// Every entry against sine and cosine called one at a time (through pointers,
// so that the compiler cannot merge them into one call).
TEST(SpreadArithmetic, AngleTableHoldsTheLibrarysValues) {
  // The declared pointer type also picks the double version among the overloads of std::sin.
  double (*volatile sine)(double) = std::sin;
  double (*volatile cosine)(double) = std::cos;
  const SpreadAngleTable& table = spread_angle_table();
  for (uint32_t i = 0; i < kSpreadAngles; ++i) {
    // The index is made signed before the subtraction, as an unsigned one would wrap for every i
    // below 31415. Index 0 stands for -3.1415 and index 31415 for 0.
    const double theta = static_cast<double>(static_cast<int32_t>(i) - 31415) * 0.0001;
    // Compared without a tolerance: a source is found by rounding a product down, so even a
    // difference in the last bit could pick another pixel.
    ASSERT_EQ(table[i].sin, sine(theta)) << i;
    ASSERT_EQ(table[i].cos, cosine(theta)) << i;
  }
}

// Takes each width from 0 to 70 once, so that every remainder a row loop may leave at its end
// occurs, the empty row included.
TEST(SpreadKernel, MatchesTheReferenceLoop) {
  std::mt19937 random(4242);
  const SpreadAngleTable& table = spread_angle_table();
  for (int32_t w = 0; w <= 70; ++w) {
    const uint32_t seed = random();
    const int32_t h = 1 + static_cast<int32_t>(random() % 40);
    // The row is drawn below h, which is at least 1, so the division by h is always defined.
    const int32_t r = static_cast<int32_t>(random() % static_cast<uint32_t>(h));
    const int32_t hx = 1 + static_cast<int32_t>(random() % 128);
    // Every third width gets the smallest vertical half. With hy = 1 the offset can only be -1 or
    // 0, a case that chance alone would bring once in 128 draws.
    const int32_t hy = w % 3 == 0 ? 1 : 1 + static_cast<int32_t>(random() % 128);
    SCOPED_TRACE(testing::Message() << w << "x" << h << " row " << r << " halves " << hx << "," << hy << " seed "
                                    << seed);
    std::vector<uint8_t> copy(static_cast<size_t>(w) * h * kPixelBytes);
    for (uint8_t& b : copy) b = static_cast<uint8_t>(random());
    // Random filling rather than zeros, and one byte beyond the row. The second buffer is copied
    // from it before either loop runs, so bytes that neither loop writes compare equal, and one
    // written past the end by the fast loop alone does not.
    std::vector<uint8_t> expected(static_cast<size_t>(w) * kPixelBytes + 1);
    for (uint8_t& b : expected) b = static_cast<uint8_t>(random());
    std::vector<uint8_t> row = expected;
    const SpreadSource source{copy.data(), w, h, hx, hy};
    // Two generators with the same seed, one for each loop. Sharing one would give the second loop
    // different numbers.
    RandomGenerator plain, fast;
    plain.seed(seed);
    fast.seed(seed);
    spread_row_reference(source, r, plain, expected.data());
    spread_row(source, r, table, fast, row.data());
    ASSERT_EQ(row, expected);
    // Equal pixels are not enough, because the next row continues with the same generator. A fast
    // row that drew one number too many would change every row after it.
    ASSERT_EQ(fast.state(), plain.state());
  }
}

// The oracle: the reference loop over the rows, one generator for the call.
std::vector<uint8_t> spread(const std::vector<uint8_t>& bytes, int32_t width, const PixelRect& rect, LONG amount_x,
                            LONG amount_y, uint32_t seed) {
  // It lives outside the callback, which holds it by reference, so each row goes on where the
  // previous one stopped. Seeding it per row would repeat the same pattern in all of them.
  RandomGenerator random;
  random.seed(seed);
  return test_support::filtered(
      bytes, width, rect, [&](const uint8_t* copy, int32_t w, int32_t h, int32_t r, uint8_t* out) {
        // The reference takes half-amounts, whereas the sliders hold full ones; 7 on the slider
        // becomes 4 here.
        spread_row_reference({copy, w, h, spread_half(amount_x), spread_half(amount_y)}, r, random, out);
      });
}

class SpreadTest : public test_support::OnePlugin {
 protected:
  SpreadTest() : OnePlugin("spread.plugin") {}
  // The two amounts, set independently.
  void set_amounts(LONG x, LONG y) {
    // The check mark has to be cleared first. While it is selected, setting Y to 7 would move X to
    // 7 as well and undo the amount just set.
    test_support::user_set(library_, kBothSizes, MUIA_Selected, FALSE);
    test_support::user_set(library_, kX, MUIA_Numeric_Value, x);
    test_support::user_set(library_, kY, MUIA_Numeric_Value, y);
  }
  std::vector<uint8_t> run(TestImage& image, const PixelRect& rect, LONG minute, LONG tick) {
    // The clock is set before the call because the plug-in takes its seed from it. With minute and
    // tick fixed, a run can be repeated exactly.
    test_support::set_clock(minute, tick);
    EXPECT_EQ(process(library_, image.record(), rect), 1u);
    return image.bytes();
  }
};

TEST_F(SpreadTest, MatchesTheReferenceLoop) {
  struct Size {
    int32_t width, height;
  };
  const Size sizes[] = {{1, 1}, {9, 7}, {41, 23}, {230, 5}};
  // The halves are 1 and 1, 1 and 4, 128 and 2, 20 and 20: both ends of the range, unequal pairs
  // in either direction and one equal pair.
  const std::pair<LONG, LONG> amounts[] = {{1, 1}, {2, 7}, {256, 3}, {40, 40}};
  ASSERT_NE(create_gui(library_), nullptr);
  // Counts on through all sizes, rectangles and amounts, so that every case gets a seed of its
  // own.
  LONG tick = 0;
  for (const Size& size : sizes) {
    for (const PixelRect& rect : test_support::rects_for(size.width, size.height, size.width * 7u + size.height)) {
      for (const auto& [x, y] : amounts) {
        SCOPED_TRACE(testing::Message() << size.width << "x" << size.height << " rect " << rect.left << "," << rect.top
                                        << "," << rect.right << "," << rect.bottom << " amounts " << x << "," << y
                                        << " tick " << tick);
        TestImage image(size.width, size.height, static_cast<uint32_t>(tick) + 11);
        const std::vector<uint8_t> before = image.bytes();
        set_amounts(x, y);
        // The seed is minute x tick + 5921: at tick 3 that is 1200 x 3 + 5921 = 9521. At tick 0
        // the product vanishes and 5921 remains.
        EXPECT_EQ(run(image, rect, 1200, tick), spread(before, size.width, rect, x, y, 1200u * tick + 5921u));
        ++tick;
      }
    }
  }
}

// 1 and 2 halve to 1, 3 and 4 to 2.
TEST_F(SpreadTest, AmountsThatHalveAlikeBehaveAlike) {
  create_gui(library_);
  // Picture and clock are the same in each call, so two results can differ only through the
  // amounts.
  auto with = [&](LONG x, LONG y) {
    TestImage image(31, 17, 2);
    set_amounts(x, y);
    return run(image, image.whole(), 333, 44);
  };
  EXPECT_EQ(with(1, 1), with(2, 2));
  EXPECT_EQ(with(3, 4), with(4, 3));
  EXPECT_EQ(with(1, 3), with(2, 4));
  // Halves of 1 and 2 must give different pictures. Without this line the three equalities above
  // would also hold for a plug-in that ignores the amounts.
  EXPECT_NE(with(1, 1), with(3, 3));
}

// Sources lie within the half-amounts (floor of sin x dx with dx in -hx..hx - 1
// lies there too) and inside the rectangle; nothing outside it changes. With
// amount 1 a source is at most one pixel up or left.
TEST_F(SpreadTest, SourcesStayNearAndInsideTheRectangle) {
  // Leaves 5 columns and 4 rows free on each side of the 40 x 30 picture, so a source or a write
  // beyond any edge of the rectangle would be noticed.
  const PixelRect rect{5, 4, 35, 26};
  create_gui(library_);
  for (LONG amount : {1, 4, 9, 256}) {
    SCOPED_TRACE(testing::Message() << "amount " << amount);
    // Rounds up: 1 gives 1, 4 gives 2, 9 gives 5 and 256 gives 128. The last is far larger than
    // the rectangle of 30 x 22, so there it is the edge handling that keeps the sources inside.
    const int32_t half = (amount + 1) / 2;
    TestImage image(40, 30);
    // Each pixel is given its own position as its content, and where reads it back after the run.
    // That is how the source of a pixel becomes visible.
    test_support::fill_positions(image);
    TestImage original(40, 30);
    test_support::fill_positions(original);
    set_amounts(amount, amount);
    run(image, rect, 17, static_cast<LONG>(amount));
    int moved = 0;
    for (int32_t y = 0; y < 30; ++y) {
      for (int32_t x = 0; x < 40; ++x) {
        const std::optional<Where> from = test_support::where(image.at(x, y));
        // Nothing may come out blank: each pixel has to carry the position of some pixel.
        ASSERT_TRUE(from.has_value());
        const bool inside = x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom;
        if (!inside) {
          ASSERT_EQ(*from, (Where{x, y}));
          continue;
        }
        EXPECT_TRUE(from->x >= rect.left && from->x < rect.right && from->y >= rect.top && from->y < rect.bottom)
            << x << "," << y << " from " << from->x << "," << from->y;
        // The lower bound is included and the upper one is not, as in -half..half - 1. For a half
        // of 1 only -1 and 0 pass.
        EXPECT_TRUE(from->x - x >= -half && from->x - x < half && from->y - y >= -half && from->y - y < half)
            << x << "," << y << " from " << from->x << "," << from->y;
        if (!(*from == Where{x, y})) ++moved;
      }
    }
    // The bounds above also hold for a picture left as it was, so at least one pixel has to have
    // moved.
    EXPECT_GT(moved, 0);
  }
}

TEST_F(SpreadTest, TheClockDecides) {
  create_gui(library_);
  set_amounts(12, 12);
  TestImage first(30, 20, 9), second(30, 20, 9), third(30, 20, 9);
  // Two equal pictures and the same clock: both runs start from 900 x 20 + 5921 = 23921 and must
  // agree byte for byte.
  EXPECT_EQ(run(first, first.whole(), 900, 20), run(second, second.whole(), 900, 20));
  EXPECT_NE(run(first, first.whole(), 900, 21), run(third, third.whole(), 900, 20));
}

// "Both Sizes" couples the sliders in the panel; the host hears exactly one
// OptionsChanged per slider change in either state, however often the check
// mark is cleared and selected.
TEST_F(SpreadTest, BothSizesCouplesTheSliders) {
  // What is done, then what must hold afterwards: the values of both sliders and the running total
  // of notifications.
  struct Step {
    const char* what;
    int slot;
    Tag attribute;
    LONG value;
    LONG x, y;
    int options_changed;
  };
  // The list starts from the new panel, with the check mark selected. Moving X to 10 changes both
  // sliders but counts once. Selecting the mark aligns nothing by itself: X = 5 and Y = 7 stay as
  // they are until the next move takes both to 9.
  const Step steps[] = {
      {"move X", kX, MUIA_Numeric_Value, 10, 10, 10, 1},
      {"move Y", kY, MUIA_Numeric_Value, 20, 20, 20, 2},
      {"clear", kBothSizes, MUIA_Selected, FALSE, 20, 20, 2},
      {"move X", kX, MUIA_Numeric_Value, 5, 5, 20, 3},
      {"move Y", kY, MUIA_Numeric_Value, 7, 5, 7, 4},
      {"select", kBothSizes, MUIA_Selected, TRUE, 5, 7, 4},
      {"move X", kX, MUIA_Numeric_Value, 9, 9, 9, 5},
      {"clear", kBothSizes, MUIA_Selected, FALSE, 9, 9, 5},
      {"select", kBothSizes, MUIA_Selected, TRUE, 9, 9, 5},
      {"clear", kBothSizes, MUIA_Selected, FALSE, 9, 9, 5},
      {"select", kBothSizes, MUIA_Selected, TRUE, 9, 9, 5},
      {"clear", kBothSizes, MUIA_Selected, FALSE, 9, 9, 5},
      {"move Y", kY, MUIA_Numeric_Value, 30, 9, 30, 6},
      {"move X", kX, MUIA_Numeric_Value, 256, 256, 30, 7},
      {"select", kBothSizes, MUIA_Selected, TRUE, 256, 30, 7},
      {"move Y", kY, MUIA_Numeric_Value, 31, 31, 31, 8},
      {"move X to its own value", kX, MUIA_Numeric_Value, 31, 31, 31, 8},
  };
  ASSERT_NE(create_gui(library_), nullptr);
  Object* x = test_support::gadget(library_, kX);
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << step.what << " " << step.value);
    test_support::user_set(library_, step.slot, step.attribute, step.value);
    EXPECT_EQ(test_support::value_of(library_, kX, MUIA_Numeric_Value), step.x);
    EXPECT_EQ(test_support::value_of(library_, kY, MUIA_Numeric_Value), step.y);
    EXPECT_EQ(options_changed(), step.options_changed);
    // The link and the host's notification while selected, the latter alone while cleared.
    const bool selected = test_support::value_of(library_, kBothSizes, MUIA_Selected) == TRUE;
    // A link that was added on each selection but not removed on clearing would grow this number
    // beyond 2, even while the values still looked right.
    EXPECT_EQ(platform::mui::notification_count(x, MUIA_Numeric_Value), selected ? 2u : 1u);
  }
}

TEST_F(SpreadTest, ThePanel) {
  Object* top = create_gui(library_);
  ASSERT_NE(top, nullptr);
  using platform::mui::children, platform::mui::kind, platform::mui::text, platform::mui::get;
  using Kind = platform::mui::Kind;
  const std::vector<Object*> rows = children(top);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(kind(rows[0]), Kind::Text);
  EXPECT_EQ(text(rows[0]), "Spread Amount");
  // The heading, unlike the labels of the rows below, must not be held to the width of its text.
  EXPECT_NE(get(rows[0], MUIA_Text_SetMax), std::optional<IPTR>(TRUE));
  // The null entries only hold a place. Used are the length of each list, as the number of items
  // in the row, and its entry 1, as the gadget.
  const std::vector<std::vector<Object*>> expected = {{nullptr, test_support::gadget(library_, kX)},
                                                      {nullptr, test_support::gadget(library_, kY)},
                                                      {nullptr, test_support::gadget(library_, kBothSizes), nullptr}};
  const char* labels[] = {"X", "Y", "Both Sizes"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(labels[i]);
    const std::vector<Object*> items = children(rows[i + 1]);
    ASSERT_EQ(items.size(), expected[i].size());
    EXPECT_EQ(get(rows[i + 1], MUIA_Group_Horiz), std::optional<IPTR>(TRUE));
    EXPECT_EQ(text(items[0]), labels[i]);
    EXPECT_EQ(get(items[0], MUIA_Text_SetMax), std::optional<IPTR>(TRUE));
    EXPECT_EQ(items[1], expected[i][1]);
  }
  EXPECT_EQ(kind(children(rows[3])[2]), Kind::Group);
  for (int slot : {kX, kY}) {
    Object* slider = test_support::gadget(library_, slot);
    EXPECT_EQ(kind(slider), Kind::Slider);
    EXPECT_EQ(get(slider, MUIA_Slider_Horiz), std::optional<IPTR>(TRUE));
    EXPECT_EQ(get(slider, MUIA_Numeric_Min), std::optional<IPTR>(1));
    EXPECT_EQ(get(slider, MUIA_Numeric_Max), std::optional<IPTR>(256));
    EXPECT_EQ(get(slider, MUIA_Numeric_Value), std::optional<IPTR>(1));
  }
  Object* check = test_support::gadget(library_, kBothSizes);
  EXPECT_EQ(kind(check), Kind::Image);
  EXPECT_EQ(get(check, MUIA_Selected), std::optional<IPTR>(TRUE));
  EXPECT_EQ(get(check, MUIA_InputMode), std::optional<IPTR>(MUIV_InputMode_Toggle));
  // Counted on the check mark itself, not on the sliders that it couples, so hanging anything more
  // or less on the mark changes this number.
  EXPECT_EQ(platform::mui::notification_count(check, MUIA_Selected), 4u);
}

// Eight rows, a step of 12.5: the threshold is 25 up to 200 columns, 10 above.
TEST_F(SpreadTest, Gauge) {
  create_gui(library_);
  TestImage image(201, 8);
  run(image, {0, 0, 200, 8}, 1, 1);
  EXPECT_EQ(gauge_log(), test_support::progress_log(kGauge, {25, 50, 75, 100}));
  // The log goes on from run to run, so without this the second comparison would also see the
  // entries of the first.
  clear_gauge_log();
  run(image, {0, 0, 201, 8}, 1, 1);
  EXPECT_EQ(gauge_log(), test_support::progress_log(kGauge, {12, 25, 37, 50, 62, 75, 87, 100}));
}

// No image, or no memory for the copy: nothing is touched, the gauge neither.
TEST_F(SpreadTest, FailuresTouchNothing) {
  create_gui(library_);
  HostImage empty{0, 10, 10, 32, 5, 5, nullptr};
  EXPECT_EQ(process(library_, &empty, {0, 0, 10, 10}), 1u);
  TestImage image(20, 10);
  const std::vector<uint8_t> before = image.bytes();
  platform::FaultPlan plan;
  // The copy of 20 x 10 pixels takes 800 bytes, well over this limit, while small requests still
  // succeed.
  plan.fail_allocations_above = 100;
  platform::set_faults(plan);
  // The return value of 1 is checked inside run, so this line needs to compare only the bytes.
  EXPECT_EQ(run(image, image.whole(), 5, 5), before);
  platform::clear_faults();
  EXPECT_TRUE(gauge_log().empty());
}

}  // namespace
