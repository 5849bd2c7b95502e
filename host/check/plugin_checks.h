// The checks a plug-in is put through: the loader's, the lifecycle, the panel,
// PluginProcess on small images and rectangles with the image outside the
// rectangle guarded, repeatability with the clock held, the failure sweep
// (every allocation, OpenLibrary and object creation failed in turn) and a
// time budget per call. `plughost check` prints them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plughost::checks {

struct CheckResult {
  std::string name;  // "loader", "lifecycle", "panel", "rectangles", "repeatable", "sweep", "budget"
  bool passed = true;
  std::string detail;  // what failed, or what was done
};

// How the plug-in is called and what it does beyond its rectangle: from its
// declaration (frame/declaration.h), or told.
enum class GuiCall { Common, NoTarget };
enum class ProcessCall { Common, ArgString, Flag };
struct CheckPlan {
  std::vector<std::string> plugin_dirs;
  GuiCall gui = GuiCall::Common;
  ProcessCall process = ProcessCall::Common;
  bool uses_clock = false;       // the checks hold the clock in any case
  bool whole_image = false;      // the plug-in writes outside the rectangle by design
  bool debug_to_stderr = false;  // the plug-in's debug output
  double seconds_per_call = 10.0;
  // No single allocation of a call on the checks' small image may be larger.
  uint32_t bytes_per_allocation = 1u << 20;
};

// What the plug-in's declaration says (frame/declaration.h); false when it
// has none or the plug-in cannot be opened.
bool read_declaration(const std::string& plugin, const std::vector<std::string>& plugin_dirs, CheckPlan* plan);

// Runs every check on the plug-in (a library name or a path, as OpenLibrary
// takes it); the platform is reset before and after.
std::vector<CheckResult> check_plugin(const std::string& plugin, const CheckPlan& plan);

}  // namespace plughost::checks
