#include "support/failure_sweep.h"

#include <gtest/gtest.h>

#include "platform/host.h"

namespace test_support {

const char* fault_kind_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::Allocation: return "allocation";
    case FaultKind::Open: return "OpenLibrary";
    case FaultKind::Object: return "object creation";
  }
  return "?";
}

SweepResult run_failure_sweep(FaultKind kind, const std::function<void(long step)>& scenario,
                              const std::function<void()>& clean_check, long limit) {
  SweepResult result;
  for (long n = 0; n < limit; ++n) {
    platform::FaultPlan plan;
    switch (kind) {
      case FaultKind::Allocation: plan.fail_allocation = n; break;
      case FaultKind::Open: plan.fail_open = n; break;
      case FaultKind::Object: plan.fail_object = n; break;
    }
    platform::set_faults(plan);
    {
      SCOPED_TRACE(std::string("failing ") + fault_kind_name(kind) + " #" + std::to_string(n));
      scenario(n);
    }
    const bool injected = platform::fault_counters().failed > 0;
    platform::clear_faults();
    {
      SCOPED_TRACE(std::string("after failing ") + fault_kind_name(kind) + " #" + std::to_string(n));
      clean_check();
    }
    if (!injected) return result;
    ++result.steps;
    if (::testing::Test::HasFatalFailure()) return result;
  }
  ADD_FAILURE() << "the " << fault_kind_name(kind) << " sweep did not finish within " << limit << " steps";
  return result;
}

}  // namespace test_support
