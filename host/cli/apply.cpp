// plughost apply: one image through one plug-in.
#include <CLI/CLI.hpp>

#include "host/cli/verbs.h"
#include "host/errors.h"
#include "host/interrupt.h"
#include "host/worker/worker.h"

namespace plughost::cli {

namespace {

int run_apply(const CommonOptions& common, const FilterOptions& options, const std::string& plugin,
              const std::string& input, const std::string& output) {
  const Job job = checked_job(options);
  if (!writable_extension(output)) throw UsageError(output + ": unknown image format (use .png, .jpg or .jpeg)");
  Prepared prepared = prepare(plugin, common, options, job, true);
  try {
    filter_file(*prepared.session, prepared.bar.get(), job, input, output, options.max_pixels);
  } catch (const WriteCancelled&) {
    say_interrupted();
    return kExitInterrupted;
  }
  prepared.session.reset();
  report_platform();
  report_leaks(common.verbose);
  check_trace(prepared.trace.get());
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
  CLI::App* apply = app.add_subcommand("apply", "Filter one image");
  apply->add_option("PLUGIN", options->plugin, "Library name (ripple.plugin) or its short form (ripple)")->required();
  apply->add_option("INPUT", options->input, "PNG or JPEG file")->required();
  apply->add_option("OUTPUT", options->output, "Output file; .png keeps alpha, .jpg/.jpeg drops it")->required();
  add_filter_options(apply, options->filter);
  add_common_options(apply, common);
  // The plug-in's work runs in a worker process, so that a plug-in that
  // crashes is reported in one line.
  return {apply, [&common, options] {
            return worker::run_contained(library_file_name(options->plugin), [&] {
              return run_apply(common, options->filter, options->plugin, options->input, options->output);
            });
          }};
}

}  // namespace plughost::cli
