// The failure sweep in gtest's terms: the sweep of `plughost check`
// (host/check/fault_sweep.h), a scenario (open, PluginCreateGui,
// PluginProcess, close) run again and again with the Nth allocation, then the
// Nth OpenLibrary, then the Nth object creation failing, N = 0, 1, 2, ...
// until the scenario runs without a fault being reached. After every run the
// platform must be clean: no leak, walls intact, no misuse. The scenario
// checks its own outcome (the image untouched or fully done, the documented
// results).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/check/fault_sweep.h"
#include "platform/types.h"

namespace test_support {

using FaultKind = plughost::checks::FaultKind;

using plughost::checks::fault_kind_name;

struct SweepResult {
  long steps = 0;  // runs with a fault injected
};

// Runs the sweep for one kind of fault. `scenario` is called once per step
// with the step number; `clean_check` after each run (it should report
// failures through gtest and leave the platform fresh for the next run).
SweepResult run_failure_sweep(FaultKind kind, const std::function<void(long step)>& scenario,
                              const std::function<void()>& clean_check, long limit = 10000);

// The three kinds, for INSTANTIATE_TEST_SUITE_P, and their test names.
inline const auto kEveryFaultKind = ::testing::Values(FaultKind::Allocation, FaultKind::Open, FaultKind::Object);
std::string fault_kind_test_name(const ::testing::TestParamInfo<FaultKind>& kind);

// The end of a scenario: the library closed, and expunged if it stayed.
void close_and_expunge(Library* library);

// The image after a step: fully done when no fault was reached, otherwise
// either untouched or fully done.
void expect_untouched_or_done(const std::vector<uint8_t>& now, const std::vector<uint8_t>& before,
                              const std::vector<uint8_t>& done);

// The check after each step: the plug-in gone, nothing leaked, no wall
// damaged, no misuse, only the host's gauge and notify target alive.
void expect_unloaded_and_clean(const char* library_name);

}  // namespace test_support
