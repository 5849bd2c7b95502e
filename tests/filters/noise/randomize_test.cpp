// randomize.plugin and RandomGenerator: the generator's arithmetic, the fast
// row against the reference loop, the plug-in against the reference loop with the
// border rules as written, the neighbours a pixel can take at the image's
// edges and inside, the bound on movement, the gauge across passes, the panel
// and a clean outcome whatever fails.
#include "filters/noise/randomize.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include "noise/random_generator.h"
#include "support/cpu_levels.h"
#include "support/pictures.h"
#include "support/plugin_facts.h"

namespace {

using test_support::RecordingHost;
using test_support::TestImage;
using test_support::Where;

const test_support::GaugeTexts kGauge = test_support::facts("randomize").gauge;

TEST(RandomGenerator, NextFromGivenStates) {
  struct Case {
    uint32_t state, next_state, result;
  };
  // The states before the last five were worked out backwards from the new
  // state with the multiplier's inverse modulo 2^32.
  const Case cases[] = {
      {0, 12345, 12345},           {1, 1103527590, 1103527590},
      {0x8DBDBB1E, 0x7FFFFFFF, 0},                               // exactly the modulus
      {0x7C77A683, 0x80000000, 1}, {0x0DBDBB1E, 0xFFFFFFFF, 1},  // twice the modulus plus one
      {0x1F03CFB9, 0xFFFFFFFE, 0}, {0x9F03CFB9, 0x7FFFFFFE, 0x7FFFFFFE},
  };
  for (const Case& c : cases) {
    RandomGenerator random;
    random.seed(c.state);
    EXPECT_EQ(random.next(), c.result) << "from " << c.state;
    EXPECT_EQ(random.state(), c.next_state) << "from " << c.state;
  }
}

TEST(RandomGenerator, AJumpIsThatManySteps) {
  for (uint32_t start : {0u, 1u, 0xFFFFFFFFu, 123456789u}) {
    RandomGenerator random;
    random.seed(start);
    for (int steps = 0; steps < 10; ++steps) {
      EXPECT_EQ(RandomGenerator::jump(steps)(start), random.state()) << steps << " steps from " << start;
      random.next();
    }
  }
}

struct Kernel {
  const char* name;
  RandomizeRow row;
};

std::vector<Kernel> kernels() {
  std::vector<Kernel> out = {{"plain", randomize_row}};
  if (frame::can_use_avx2()) out.push_back({"avx2", randomize_row_avx2});
  return out;
}

// Every kernel against the reference loop, on rows of every width around the
// vector lengths; the row is the padded copy's last but one, so that a read
// past the lower neighbours' end leaves the copy.
TEST(RandomizeKernel, MatchesTheReferenceLoop) {
  for (const Kernel& kernel : kernels()) {
    std::mt19937 random(20240501);
    for (int32_t w = 0; w <= 70; ++w) {
      const uint32_t seed = random();
      SCOPED_TRACE(testing::Message() << kernel.name << ", width " << w << ", seed " << seed);
      const int32_t rows = 3 + static_cast<int32_t>(random() % 3);
      std::vector<uint8_t> padded(static_cast<size_t>(w + 2) * rows * kPixelBytes);
      for (uint8_t& b : padded) b = static_cast<uint8_t>(random());
      const int32_t py = rows - 2;
      // The row holds what the copy holds, as at the start of a pass; one
      // byte more catches a write past its end.
      std::vector<uint8_t> expected(static_cast<size_t>(w) * kPixelBytes + 1, 0x5A);
      std::memcpy(expected.data(), padded.data() + (static_cast<size_t>(py) * (w + 2) + 1) * kPixelBytes,
                  static_cast<size_t>(w) * kPixelBytes);
      std::vector<uint8_t> row = expected;
      RandomGenerator plain, fast;
      plain.seed(seed);
      fast.seed(seed);
      randomize_row_reference(padded.data(), w, py, plain, expected.data());
      kernel.row(padded.data(), w, py, fast, row.data());
      ASSERT_EQ(row, expected);
      ASSERT_EQ(fast.state(), plain.state());
    }
  }
  SKIP_KERNELS_THIS_MACHINE_LACKS(frame::CpuLevel::kAvx2, "randomize");
}

// The oracle: every pass refills a padded copy by the border rules as they
// are written, then runs the reference loop over the rows.
std::vector<uint8_t> randomized(std::vector<uint8_t> bytes, int32_t width, int32_t height, const PixelRect& r,
                                int iterations, uint32_t seed) {
  RandomGenerator random;
  random.seed(seed);
  const int32_t w = r.right - r.left;
  const int32_t h = r.bottom - r.top;
  const size_t stride = (static_cast<size_t>(w) + 2) * kPixelBytes;
  std::vector<uint8_t> padded((static_cast<size_t>(w) + 2) * (h + 2) * kPixelBytes);
  auto pixel = [&](int32_t x, int32_t y) { return bytes.data() + (static_cast<size_t>(y) * width + x) * kPixelBytes; };
  auto put = [&](int32_t px, int32_t py, const uint8_t* p) {
    std::memcpy(padded.data() + py * stride + static_cast<size_t>(px) * kPixelBytes, p, kPixelBytes);
  };
  for (int pass = 0; pass < iterations; ++pass) {
    if (w > 0 && h > 0) {
      for (int32_t px = 1; px <= w; ++px) put(px, 0, pixel(r.left + px - 1, r.top > 0 ? r.top - 1 : r.top));
      for (int32_t y = r.top; y < r.bottom; ++y) {
        const int32_t py = y - r.top + 1;
        for (int32_t px = 1; px <= w; ++px) put(px, py, pixel(r.left + px - 1, y));
        put(0, py, pixel(r.left, y));
        put(w + 1, py, pixel(r.right < width ? r.right : r.right - 1, y));
      }
      for (int32_t px = 1; px <= w; ++px)
        put(px, h + 1, pixel(r.left + px - 1, r.bottom < height ? r.bottom : r.bottom - 1));
    }
    for (int32_t y = r.top; y < r.bottom; ++y) {
      randomize_row_reference(padded.data(), w, y - r.top + 1, random, pixel(r.left, y));
    }
  }
  return bytes;
}

class RandomizeTest : public test_support::OnePlugin {
 protected:
  RandomizeTest() : OnePlugin("randomize.plugin") {}
  void set_iterations(LONG n) { test_support::user_set(library_, randomize::kIterations, n); }
};

TEST_F(RandomizeTest, MatchesTheReferenceLoop) {
  struct Size {
    int32_t width, height;
  };
  const Size sizes[] = {{1, 1}, {7, 5}, {37, 23}, {203, 6}};
  ASSERT_NE(create_gui(library_), nullptr);
  LONG tick = 0;
  for (const Size& size : sizes) {
    for (const PixelRect& rect : test_support::rects_for(size.width, size.height, size.width * 31u + size.height)) {
      for (int iterations : {1, 3, 10}) {
        SCOPED_TRACE(testing::Message() << size.width << "x" << size.height << " rect " << rect.left << "," << rect.top
                                        << "," << rect.right << "," << rect.bottom << ", " << iterations
                                        << " passes, tick " << tick);
        TestImage image(size.width, size.height, static_cast<uint32_t>(tick) + 3);
        const std::vector<uint8_t> before = image.bytes();
        set_iterations(iterations);
        test_support::set_clock(1000, tick);
        EXPECT_EQ(process(library_, image.record(), rect), 1u);
        EXPECT_EQ(image.bytes(), randomized(before, size.width, size.height, rect, iterations, 1000u * tick + 921u));
        ++tick;
      }
    }
  }
}

// A 1 x 1 rectangle over many seeds: which pixels it can end as. Its left
// border cell is always its own pixel; the upper, lower and right ones are the
// image's neighbours where the image has them and the pixel itself where not.
TEST_F(RandomizeTest, NeighboursAOnePixelRectangleCanTake) {
  struct Case {
    int32_t width, height, x, y;
    std::set<std::pair<int32_t, int32_t>> outcomes;
  };
  const Case cases[] = {
      {5, 4, 0, 0, {{0, 0}, {1, 0}, {0, 1}}},          // top-left corner
      {5, 4, 2, 1, {{2, 1}, {3, 1}, {2, 0}, {2, 2}}},  // inside: never the left neighbour
      {5, 4, 4, 3, {{4, 3}, {4, 2}}},                  // bottom-right corner
      {5, 4, 4, 0, {{4, 0}, {4, 1}}},                  // top-right corner
      {5, 4, 0, 3, {{0, 3}, {1, 3}, {0, 2}}},          // bottom-left corner
      {1, 1, 0, 0, {{0, 0}}},                          // a one-pixel image
  };
  create_gui(library_);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " at " << c.x << "," << c.y);
    std::set<std::pair<int32_t, int32_t>> seen;
    for (LONG tick = 0; tick < 300; ++tick) {
      TestImage image(c.width, c.height);
      test_support::fill_positions(image);
      test_support::set_clock(7, tick);
      process(library_, image.record(), {c.x, c.y, c.x + 1, c.y + 1});
      const std::optional<Where> from = test_support::where(image.at(c.x, c.y));
      ASSERT_TRUE(from.has_value());
      seen.insert({from->x, from->y});
    }
    EXPECT_EQ(seen, c.outcomes);
  }
}

// Every pass reads the copy made at its start: a pixel moves at most one
// position per pass, and the passes build on each other.
TEST_F(RandomizeTest, MovesAtMostOnePositionPerPass) {
  const PixelRect rect{3, 2, 37, 28};
  create_gui(library_);
  for (int iterations : {1, 2, 10}) {
    SCOPED_TRACE(testing::Message() << iterations << " passes");
    TestImage image(40, 30);
    test_support::fill_positions(image);
    TestImage original(40, 30);
    test_support::fill_positions(original);
    set_iterations(iterations);
    test_support::set_clock(600, iterations);
    process(library_, image.record(), rect);
    int farthest = 0;
    for (int32_t y = 0; y < 30; ++y) {
      for (int32_t x = 0; x < 40; ++x) {
        const bool inside = x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom;
        if (!inside) {
          ASSERT_EQ(std::memcmp(image.at(x, y), original.at(x, y), kPixelBytes), 0) << x << "," << y;
          continue;
        }
        const std::optional<Where> from = test_support::where(image.at(x, y));
        ASSERT_TRUE(from.has_value());
        farthest = std::max(farthest, std::abs(from->x - x) + std::abs(from->y - y));
      }
    }
    EXPECT_LE(farthest, iterations);
    EXPECT_GE(farthest, iterations == 1 ? 1 : 2);
  }
}

// N is the rows plus 2. The total restarts with every pass; what gathered
// towards the next report carries over into the next pass.
TEST_F(RandomizeTest, GaugeAcrossPasses) {
  struct Case {
    PixelRect rect;
    int iterations;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      // 8 rows: step 10, threshold 25; 20 left over after the first pass.
      {{0, 0, 10, 8}, 2, test_support::progress_log(kGauge, {30, 60, 30, 60, 90})},
      // 201 columns: threshold 10, every row reports.
      {{0, 0, 201, 8},
       2,
       test_support::progress_log(kGauge, {10, 20, 30, 40, 50, 60, 70, 80, 10, 20, 30, 40, 50, 60, 70, 80})},
      // No rows: a step of 50 and nothing to advance.
      {{0, 8, 201, 8}, 3, test_support::progress_log(kGauge, {})},
      // No columns at the image's right edge: nothing is read, the rows still count.
      {{201, 0, 201, 8}, 1, test_support::progress_log(kGauge, {30, 60})},
  };
  create_gui(library_);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rect.left << "," << c.rect.top << "," << c.rect.right << "," << c.rect.bottom);
    set_iterations(c.iterations);
    expect_gauge_log_of_run(library_, 201, 8, c.rect, c.log);
  }
}

TEST_F(RandomizeTest, TheClockDecides) {
  create_gui(library_);
  auto run = [&](LONG minute, LONG tick) {
    TestImage image(30, 20, 9);
    test_support::set_clock(minute, tick);
    process(library_, image.record(), image.whole());
    return image.bytes();
  };
  EXPECT_EQ(run(500, 10), run(500, 10));
  EXPECT_NE(run(500, 10), run(500, 11));
  // Only minute x tick enters the seed.
  EXPECT_EQ(run(500, 10), run(10, 500));
}

TEST_F(RandomizeTest, WithoutAPanelOnePass) {
  TestImage image(12, 9, 4);
  const std::vector<uint8_t> before = image.bytes();
  test_support::set_clock(3, 4);
  process(library_, image.record(), image.whole());
  EXPECT_EQ(image.bytes(), randomized(before, 12, 9, image.whole(), 1, 3 * 4 + 921));
}

TEST_F(RandomizeTest, ThePanel) {
  Object* top = create_gui(library_);
  ASSERT_NE(top, nullptr);
  const std::vector<Object*> children = platform::mui::children(top);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0], test_support::gadget(library_, randomize::kLabelSlot));
  EXPECT_EQ(platform::mui::kind(children[0]), platform::mui::Kind::Text);
  EXPECT_EQ(platform::mui::text(children[0]), "Iterations");
  Object* slider = test_support::gadget(library_, randomize::kIterations);
  EXPECT_EQ(children[1], slider);
  EXPECT_EQ(platform::mui::get(slider, MUIA_Numeric_Min), std::optional<IPTR>(1));
  EXPECT_EQ(platform::mui::get(slider, MUIA_Numeric_Max), std::optional<IPTR>(10));
  EXPECT_EQ(test_support::value_of(library_, randomize::kIterations), 1);
  // One OptionsChanged per change of the slider, none for a set that changes nothing.
  const std::pair<LONG, int> moves[] = {{4, 1}, {4, 1}, {10, 2}, {1, 3}};
  for (const auto& [value, count] : moves) {
    set_iterations(value);
    EXPECT_EQ(options_changed(), count) << "after setting " << value;
  }
}

}  // namespace
