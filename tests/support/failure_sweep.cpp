/*
 * Runs a scenario with one injected fault per step and turns what it left behind into gtest
 * results. run_failure_sweep hands the stepping to run_fault_sweep and supplies the run and the
 * check as callbacks. The helpers read the platform's global counters and lists, so they belong
 * between a run and the next reset.
 */
#include "support/failure_sweep.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/host.h"

namespace test_support {

std::string fault_kind_test_name(const ::testing::TestParamInfo<FaultKind>& kind) {
  switch (kind.param) {
    case FaultKind::Allocation:
      return "Allocation";
    case FaultKind::Open:
      return "Open";
    case FaultKind::Object:
      return "Object";
  }
  return "Unknown";
}

void close_and_expunge(Library* library) {
  platform::close_library(library);
  // Closing may already have unloaded the library, so its pointer is only compared with the list
  // here, not followed.
  const std::vector<Library*> all = platform::libraries();
  if (std::find(all.begin(), all.end(), library) != all.end()) platform::expunge_library(library);
}

void expect_untouched_or_done(const std::vector<uint8_t>& now, const std::vector<uint8_t>& before,
                              const std::vector<uint8_t>& done) {
  if (platform::fault_counters().failed == 0) {
    EXPECT_EQ(now, done);
  } else {
    EXPECT_TRUE(now == before || now == done);
  }
}

void expect_unloaded_and_clean(const char* library_name) {
  EXPECT_EQ(platform::find_library(library_name), nullptr);
  EXPECT_TRUE(platform::leak_reports().empty());
  EXPECT_TRUE(platform::check_walls().empty());
  EXPECT_TRUE(platform::errors().empty());
  EXPECT_EQ(platform::mui::live_objects(nullptr), 2u);  // the gauge and the notify target
  // Emptied after checking, so that one step's reports do not fail the next step too.
  platform::clear_leak_reports();
  platform::clear_errors();
}

SweepResult run_failure_sweep(FaultKind kind, const std::function<void(long step)>& scenario,
                              const std::function<void()>& clean_check, long limit) {
  const auto swept = plughost::checks::run_fault_sweep(
      kind,
      [&](long n) {
        SCOPED_TRACE(std::string("failing ") + fault_kind_name(kind) + " #" + std::to_string(n));
        scenario(n);
      },
      [&](long n, bool) {
        SCOPED_TRACE(std::string("after failing ") + fault_kind_name(kind) + " #" + std::to_string(n));
        clean_check();
        // Only fatal failures turn this false; a failed EXPECT_ in the scenario or the check
        // leaves it true.
        return !::testing::Test::HasFatalFailure();
      },
      limit);
  if (!swept.finished && !::testing::Test::HasFatalFailure()) {
    ADD_FAILURE() << "the " << fault_kind_name(kind) << " sweep did not finish within " << limit << " steps";
  }
  return SweepResult{swept.steps};
}

}  // namespace test_support
