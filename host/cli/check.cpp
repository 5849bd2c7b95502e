// plughost check: a plug-in put through the platform's checks, with a report
// and a verdict (exit 0 all held, 1 a check failed, 2 usage).
#include <iostream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "host/cli/call_trace_file.h"
#include "host/cli/verbs.h"
#include "host/engine/errors.h"
#include "host/check/plugin_checks.h"

namespace plughost::cli {

namespace {

struct CheckOptions {
  std::string plugin;
  bool json = false;
  std::string form;
  std::string trace_calls;
};

int run_check(const CommonOptions& common, const CheckOptions& options) {
  checks::CheckPlan plan;
  plan.plugin_dirs = plugin_search_path(common.plugin_dirs);
  plan.debug_to_stderr = common.verbose;
  const std::string name = library_file_name(options.plugin);
  // The plug-in's own declaration first; what the host knows of ours, or
  // --form, for one that has none.
  if (const std::optional<frame::CallForms> declared = checks::declared_forms(name, plan.plugin_dirs)) {
    plan.forms = *declared;
  } else if (options.form.empty()) {
    plan.forms = vector_forms(name.substr(name.find_last_of('/') + 1));
  }
  if (options.form == "common") {
    plan.forms.gui = GuiForm::Common;
    plan.forms.process = ProcessForm::Common;
  } else if (options.form == "args") {
    plan.forms.gui = GuiForm::NoTarget;
    plan.forms.process = ProcessForm::ArgString;
  } else if (options.form == "flag") {
    plan.forms.gui = GuiForm::Common;
    plan.forms.process = ProcessForm::Flag;
  }
  std::unique_ptr<CallTraceFile> trace;
  if (!options.trace_calls.empty()) trace = CallTraceFile::open(options.trace_calls);
  const std::vector<checks::CheckResult> results = checks::check_plugin(name, plan);
  if (trace) trace->close();
  bool held = true;
  for (const checks::CheckResult& result : results) held = held && result.passed;
  if (options.json) {
    nlohmann::ordered_json checks = nlohmann::ordered_json::array();
    for (const checks::CheckResult& result : results) {
      checks.push_back({{"check", result.name}, {"passed", result.passed}, {"detail", result.detail}});
    }
    std::cout << nlohmann::ordered_json{{"plugin", name}, {"passed", held}, {"checks", checks}}.dump(2) << "\n";
  } else {
    for (const checks::CheckResult& result : results) {
      std::cout << (result.passed ? "pass  " : "FAIL  ") << result.name << ": " << result.detail << "\n";
    }
    std::cout << name << ": " << (held ? "every check held" : "a check failed") << "\n";
  }
  if (trace && !trace->error().empty()) throw WorkError(trace->error());
  return held ? kExitDone : kExitFailed;
}

}  // namespace

Verb add_check_verb(CLI::App& app, CommonOptions& common) {
  auto options = std::make_shared<CheckOptions>();
  CLI::App* check = app.add_subcommand("check", "Put a plug-in through the platform's checks and give a verdict");
  check->add_option("PLUGIN", options->plugin, "Library name (ripple.plugin), its short form, or a path")->required();
  check->add_flag("--json", options->json, "The report as one JSON document");
  check->add_option("--form", options->form, "The vector forms of a plug-in the host does not know")
      ->check(CLI::IsMember({"common", "args", "flag"}));
  check->add_option("--trace-calls", options->trace_calls, "Write every call the plug-in makes as JSON lines")
      ->type_name("FILE");
  add_common_options(check, common);
  return {check, [&common, options] { return run_check(common, *options); }};
}

}  // namespace plughost::cli
