// The checks a plug-in is put through: the loader's, the lifecycle, the panel,
// PluginProcess on small images and rectangles with the image outside the
// rectangle guarded, repeatability with the clock held, the failure sweep
// (every allocation, OpenLibrary and object creation failed in turn) and a
// time budget per call. `plughost check` prints them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame/declaration.h"

namespace plughost::checks {

struct CheckResult {
  std::string name;  // "loader", "lifecycle", "panel", "rectangles", "repeatable", "sweep", "budget"
  bool passed = true;
  std::string detail;  // what failed, or what was done
};

struct CheckPlan {
  std::vector<std::string> plugin_dirs;
  // How the plug-in is called and whether it writes outside the rectangle by
  // design: from its declaration, or told. The checks hold the clock in any
  // case.
  frame::CallForms forms;
  bool debug_to_stderr = false;  // the plug-in's debug output
  double seconds_per_call = 10.0;
  // No single allocation of a call on the checks' small image may be larger.
  uint32_t bytes_per_allocation = 1u << 20;
};

// The forms the plug-in declares (frame/declaration.h); none when it has no
// declaration or cannot be opened.
std::optional<frame::CallForms> declared_forms(const std::string& plugin, const std::vector<std::string>& plugin_dirs);

// Runs every check on the plug-in (a library name or a path, as OpenLibrary
// takes it); the platform is reset before and after.
std::vector<CheckResult> check_plugin(const std::string& plugin, const CheckPlan& plan);

}  // namespace plughost::checks
