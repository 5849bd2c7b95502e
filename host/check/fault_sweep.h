// The failure sweep, shared by `plughost check` and the test suite: a
// scenario (open, PluginCreateGui, PluginProcess, close) run again and again
// with the Nth allocation, OpenLibrary or object creation failing, N = 0, 1,
// 2, ... until a run reaches no fault. After every run the platform must be
// clean: no leak, walls intact, no misuse.
#pragma once

#include <functional>
#include <string>

namespace plughost::checks {

enum class FaultKind { Allocation, Open, Object };

const char* fault_kind_name(FaultKind kind);

struct SweepSteps {
  long steps = 0;         // runs with a fault injected
  bool finished = false;  // a run reached no fault within the limit
};

// `scenario` runs with the fault planned; `after` runs once the plan is
// cleared, told whether a fault was injected, and returns false to stop.
SweepSteps run_fault_sweep(FaultKind kind, const std::function<void(long step)>& scenario,
                           const std::function<bool(long step, bool injected)>& after, long limit = 10000);

// What the platform noticed since it was last asked: misuse, damaged walls,
// leak reports; one "; "-joined text, empty when clean. The records are
// cleared.
std::string take_platform_faults();

}  // namespace plughost::checks
