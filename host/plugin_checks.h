// The checks a plug-in is put through: the loader's, the lifecycle, the panel,
// PluginProcess on small images and rectangles with the image outside the
// rectangle guarded, repeatability with the clock held, the failure sweep
// (every allocation, OpenLibrary and object creation failed in turn) and a
// time budget per call. `plughost check` prints them.
#pragma once

#include <string>
#include <vector>

#include "host/session.h"

namespace plughost {

struct CheckResult {
  std::string name;  // "loader", "lifecycle", "panel", "rectangles", "repeatable", "sweep", "budget"
  bool passed = true;
  std::string detail;  // what failed, or what was done
};

struct CheckPlan {
  std::vector<std::string> plugin_dirs;
  VectorForms forms;
  bool whole_image = false;  // the plug-in writes outside the rectangle by design
  double seconds_per_call = 10.0;
};

// What the plug-in's declaration says (frame/declaration.h); false when it
// has none or the plug-in cannot be opened.
bool read_declaration(const std::string& plugin, const std::vector<std::string>& plugin_dirs, CheckPlan* plan);

// Runs every check on the plug-in (a name or a path); the platform is reset
// before and after.
std::vector<CheckResult> check_plugin(const std::string& plugin, const CheckPlan& plan);

}  // namespace plughost
