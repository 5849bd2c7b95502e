// The progress reporter: which units report, with which values, for the unit
// counts and thresholds the filters use.
#include "frame/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/recording_host.h"

namespace {

using test_support::RecordingHost;

// Drives frame::Progress one unit at a time and reads from the recorded gauge log which units
// reported and with what value. Each advance adds a step of 100 / units; once the amount gathered
// since the last report reaches the threshold, the gauge gets the running total and the text, and
// gathering begins again from zero. The reporter looks at the gauge in the PluginBase at each
// call, so the tests can remove it and put it back between units.
struct ProgressCase {
  const char* name;
  int32_t units;
  int threshold;
  // (unit after which the report happens, from 1; reported value)
  std::vector<std::pair<int, int>> reports;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in messages
// instead of the raw bytes of the struct.
void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

// The TEST_F tests below use this fixture as well, but they run without a parameter, so GetParam
// may be called only from the TEST_P.
class ProgressTest : public RecordingHost, public ::testing::WithParamInterface<ProgressCase> {
 protected:
  void SetUp() override {
    RecordingHost::SetUp();
    base_.SysBase = platform::sys_base();
    base_.IntuitionBase = reinterpret_cast<IntuitionBase*>(platform::open_library("intuition.library"));
    base_.gauge = gauge_;
  }
  void TearDown() override {
    platform::close_library(reinterpret_cast<Library*>(base_.IntuitionBase));
    RecordingHost::TearDown();
  }
  PluginBase base_{};
};

TEST_P(ProgressTest, ReportsAfterTheUnitsThatGatherTheThreshold) {
  const ProgressCase& c = GetParam();
  const frame::Sys sys(&base_);
  frame::Progress progress(&base_, sys, c.units, c.threshold, "Report");
  progress.start("Start");
  EXPECT_EQ(gauge_log(), (std::vector<std::string>{"0", "Start"}));
  std::vector<std::pair<int, int>> reports;
  for (int unit = 1; unit <= c.units; ++unit) {
    // Emptying the log before each unit ties whatever is found afterwards to that unit alone. A
    // report is two entries, the value and then the text.
    clear_gauge_log();
    progress.advance();
    const std::vector<std::string> log = gauge_log();
    if (log.empty()) continue;
    ASSERT_EQ(log.size(), 2u) << "unit " << unit;
    EXPECT_EQ(log[1], "Report");
    reports.emplace_back(unit, std::stoi(log[0]));
  }
  EXPECT_EQ(reports, c.reports);
  clear_gauge_log();
  // finish puts the gauge back to 0 even when the last report was below 100, or when there were no
  // units.
  progress.finish();
  EXPECT_EQ(gauge_log(), (std::vector<std::string>{"0", "Ready"}));
}

// Lists a report at each multiple of `every`: every_unit(100, 25, 25) gives (25, 25), (50, 50),
// (75, 75) and (100, 100). Units after the last full multiple get no entry.
std::vector<std::pair<int, int>> every_unit(int units, int every, int first_value_step) {
  std::vector<std::pair<int, int>> out;
  for (int u = every; u <= units; u += every) out.emplace_back(u, u / every * first_value_step);
  return out;
}

// In n7_t25 the step is about 14.29, so one unit stays under 25 and two reach 28.57, reported as
// 28. Unit 7 gathers only 14.29 after the report at unit 6 and stays silent. With no units advance
// is not called, so only start and finish touch the gauge.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressTest,
    ::testing::Values(ProgressCase{"n100_t10", 100, 10, every_unit(100, 10, 10)},
                      ProgressCase{"n100_t25", 100, 25, every_unit(100, 25, 25)},
                      ProgressCase{"n3_t10", 3, 10, {{1, 33}, {2, 66}, {3, 100}}},
                      ProgressCase{"n3_t25", 3, 25, {{1, 33}, {2, 66}, {3, 100}}},
                      ProgressCase{"n7_t10", 7, 10, {{1, 14}, {2, 28}, {3, 42}, {4, 57}, {5, 71}, {6, 85}, {7, 100}}},
                      ProgressCase{"n7_t25", 7, 25, {{2, 28}, {4, 57}, {6, 85}}},
                      ProgressCase{"n1_t10", 1, 10, {{1, 100}}}, ProgressCase{"n1_t25", 1, 25, {{1, 100}}},
                      ProgressCase{"n0_t10", 0, 10, {}}, ProgressCase{"n0_t25", 0, 25, {}}),
    [](const ::testing::TestParamInfo<ProgressCase>& param) { return std::string(param.param.name); });

// 0.4 in single precision is a little above 0.4, but 25 of them added one by
// one stay just below 10: the first report comes only after unit 26, and the
// last 16 units are never reported.
TEST_F(ProgressTest, TwoHundredFiftyUnitsReportLateAndStopShortOfHundred) {
  const frame::Sys sys(&base_);
  frame::Progress progress(&base_, sys, 250, 10, "Report");
  EXPECT_EQ(progress.step(), 0.4f);
  std::vector<std::pair<int, int>> reports;
  for (int unit = 1; unit <= 250; ++unit) {
    clear_gauge_log();
    progress.advance();
    if (!gauge_log().empty()) reports.emplace_back(unit, std::stoi(gauge_log()[0]));
  }
  ASSERT_EQ(reports.size(), 9u);
  EXPECT_EQ(reports[0], std::make_pair(26, 10));
  EXPECT_EQ(reports[1], std::make_pair(52, 20));
  // Each report takes 26 units, or 10.4, and the excess over 10 is not carried on. The ninth comes
  // at unit 9 * 26 = 234 with 93.6, cut to 93.
  EXPECT_EQ(reports.back(), std::make_pair(234, 93));
}

TEST_F(ProgressTest, ANullGaugeIsNeverTouched) {
  base_.gauge = nullptr;
  const frame::Sys sys(&base_);
  frame::Progress progress(&base_, sys, 3, 10, "Report");
  progress.start("Start");
  for (int unit = 0; unit < 3; ++unit) progress.advance();
  progress.finish();
  EXPECT_TRUE(gauge_log().empty());
}

// A gauge removed between units: the accumulated amount does not grow while
// there is no gauge.
TEST_F(ProgressTest, UnitsWithoutAGaugeGatherNothing) {
  const frame::Sys sys(&base_);
  frame::Progress progress(&base_, sys, 10, 25, "Report");
  // The step is 10 and the threshold 25. Had the two units without a gauge counted, the first unit
  // after its return would reach 30 and report; instead it takes three more, and the value is 30,
  // not 50.
  base_.gauge = nullptr;
  progress.advance();
  progress.advance();
  base_.gauge = gauge_;
  progress.advance();
  progress.advance();
  EXPECT_TRUE(gauge_log().empty());
  progress.advance();
  EXPECT_EQ(gauge_log(), (std::vector<std::string>{"30", "Report"}));
}

TEST(ProgressStep, IsTakenInDoubleAndRoundedToSingle) {
  EXPECT_EQ(frame::progress_step(3), 33.333332f);
  EXPECT_EQ(frame::progress_step(100), 1.0f);
  // Zero units divide by a floating-point zero, which gives infinity rather than a trap.
  EXPECT_TRUE(std::isinf(frame::progress_step(0)));
  // The threshold changes between widths 200 and 201, so both sides of the boundary are pinned.
  EXPECT_EQ(frame::progress_threshold_for_width(200), 25);
  EXPECT_EQ(frame::progress_threshold_for_width(201), 10);
}

// Values above 100 pass through unchanged. 3.0e10 does not fit in 32 bits, where a plain cast
// would be undefined, so the largest int32_t is expected.
TEST(GaugeValue, TruncatesTowardZeroAndSaturates) {
  EXPECT_EQ(frame::gauge_value(99.99f), 99);
  EXPECT_EQ(frame::gauge_value(6400.0f), 6400);
  EXPECT_EQ(frame::gauge_value(3.0e10f), 0x7FFFFFFF);
}

}  // namespace
