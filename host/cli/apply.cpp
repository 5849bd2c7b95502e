// plughost apply: one image through one plug-in.
#include <CLI/CLI.hpp>

#include "host/cli/verbs.h"
#include "host/errors.h"
#include "host/interrupt.h"
#include "host/output_file.h"

namespace plughost::cli {

namespace {

int run_apply(const CommonOptions& common, const FilterOptions& options, const std::string& plugin,
              const std::string& input, const std::string& output) {
  const Job job = checked_job(options);
  if (!options.trace.empty()) check_separate_file("--trace", options.trace, {input}, {output});
  if (!writable_extension(output)) throw UsageError(output + ": unknown image format (use .png, .jpg or .jpeg)");
  Prepared prepared = prepare(plugin, common, options, job, true);
  try {
    filter_file(*prepared.session, prepared.bar.get(), job, input, output, options.max_pixels);
  } catch (const WriteCancelled&) {
    say_interrupted();
    return interrupted_status();
  }
  prepared.session.reset();
  report_platform();
  report_leaks(common.verbose);
  check_trace(prepared.trace.get());
  check_call_trace(prepared.call_trace.get());
  return kExitDone;
}

}  // namespace

Verb add_apply_verb(CLI::App& app, CommonOptions& common) {
  struct Options {
    FilterOptions filter;
    std::string plugin;
    std::string input;
    std::string output;
  };
  auto options = std::make_shared<Options>();
  CLI::App* apply = app.add_subcommand("apply", "Filter one picture through a plug-in");
  apply->add_option("PLUGIN", options->plugin, kPluginHelp)->required();
  apply->add_option("INPUT", options->input, "The picture to filter: a PNG or JPEG file")->required();
  apply->add_option("OUTPUT", options->output, "Where the result goes; .png keeps transparency, .jpg/.jpeg drops it")
      ->required();
  add_filter_options(apply, options->filter);
  add_common_options(apply, common);
  return {apply, [&common, options] {
            return run_apply(common, options->filter, options->plugin, options->input, options->output);
          }};
}

}  // namespace plughost::cli
