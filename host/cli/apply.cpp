// plughost apply: one image through one plug-in.
#include <CLI/CLI.hpp>

#include "host/cli/verbs.h"
#include "host/errors.h"
#include "host/interrupt.h"

namespace plughost::cli {

namespace {

int run_apply(const CommonOptions& common, const FilterOptions& options, const std::string& plugin,
              const std::string& input, const std::string& output) {
  const Job job = checked_job(options);
  output_format(job, output);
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
  apply->add_option("INPUT", options->input, "PNG, JPEG, WebP or TIFF file; - for standard input")->required();
  apply->add_option("OUTPUT", options->output, "Output file, its format from the extension or --format; - for standard output")->required();
  add_filter_options(apply, options->filter);
  apply->add_option("--format", options->filter.format, "Output format, needed when OUTPUT is -: png, jpeg, webp or tiff")
      ->type_name("NAME");
  add_common_options(apply, common);
  return {apply, [&common, options] {
            return run_apply(common, options->filter, options->plugin, options->input, options->output);
          }};
}

}  // namespace plughost::cli
