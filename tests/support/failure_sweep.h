// The failure sweep: a scenario (open, PluginCreateGui, PluginProcess, close)
// run again and again with the Nth allocation, then the Nth OpenLibrary, then
// the Nth object creation failing, N = 0, 1, 2, ... until the scenario runs
// without a fault being reached. After every run the platform must be clean:
// no leak, walls intact, no misuse. The scenario checks its own outcome (the
// image untouched or fully done, the documented results).
#pragma once

#include <functional>
#include <string>

namespace test_support {

enum class FaultKind { Allocation, Open, Object };

const char* fault_kind_name(FaultKind kind);

struct SweepResult {
  long steps = 0;  // runs with a fault injected
};

// Runs the sweep for one kind of fault. `scenario` is called once per step
// with the step number; `clean_check` after each run (it should report
// failures through gtest and leave the platform fresh for the next run).
SweepResult run_failure_sweep(FaultKind kind, const std::function<void(long step)>& scenario,
                              const std::function<void()>& clean_check, long limit = 10000);

}  // namespace test_support
