#include "host/check/fault_sweep.h"

#include "platform/host.h"

namespace plughost::checks {

const char* fault_kind_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::Allocation:
      return "allocation";
    case FaultKind::Open:
      return "OpenLibrary";
    case FaultKind::Object:
      return "object creation";
  }
  return "?";
}

SweepSteps run_fault_sweep(FaultKind kind, const std::function<void(long step)>& scenario,
                           const std::function<bool(long step, bool injected)>& after, long limit) {
  SweepSteps result;
  for (long n = 0; n < limit; ++n) {
    platform::FaultPlan plan;
    switch (kind) {
      case FaultKind::Allocation:
        plan.fail_allocation = n;
        break;
      case FaultKind::Open:
        plan.fail_open = n;
        break;
      case FaultKind::Object:
        plan.fail_object = n;
        break;
    }
    platform::set_faults(plan);
    scenario(n);
    const bool injected = platform::fault_counters().failed > 0;
    platform::clear_faults();
    const bool go_on = after(n, injected);
    if (!injected) {
      result.finished = true;
      return result;
    }
    ++result.steps;
    if (!go_on) return result;
  }
  return result;
}

std::string take_platform_faults() {
  std::string out;
  auto add = [&](const std::string& line) { out += (out.empty() ? "" : "; ") + line; };
  for (const std::string& line : platform::errors()) add(line);
  for (const std::string& line : platform::check_walls()) add(line);
  for (const platform::LeakReport& leak : platform::leak_reports()) {
    add(leak.library + " left " + std::to_string(leak.blocks) + " blocks (" + std::to_string(leak.bytes) + " bytes), " +
        std::to_string(leak.objects) + " objects and " + std::to_string(leak.open_libraries.size()) + " opens");
  }
  platform::clear_errors();
  platform::clear_leak_reports();
  return out;
}

}  // namespace plughost::checks
