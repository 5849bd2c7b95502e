// plughost apply: one image through one plug-in, or through the steps of a
// pipeline or a preset, decoded once and encoded once.
#include <CLI/CLI.hpp>

#include "host/cli/verbs.h"
#include "host/engine/errors.h"
#include "host/engine/interrupt.h"
#include "host/engine/output_file.h"
#include "host/engine/worker.h"

namespace plughost::cli {

namespace {

// `words` are the positionals: PLUGIN INPUT OUTPUT, or INPUT OUTPUT with
// --preset; with --save-preset the images may be left out.
int run_apply(const CommonOptions& common, const FilterOptions& options, std::vector<std::string> words) {
  std::string plugin;
  if (options.preset.empty() && !words.empty()) {
    plugin = words.front();
    words.erase(words.begin());
  }
  if (plugin.empty() && options.preset.empty()) throw UsageError("PLUGIN is required (or --preset FILE)");
  const bool images = !words.empty() || options.save_preset.empty();
  if (images && words.size() != 2) {
    throw UsageError(words.size() < 2 ? "INPUT and OUTPUT are required" : "unexpected " + words[2]);
  }
  const RunRecord run = checked_run(plugin, options, common);
  const std::vector<std::string> inputs = images ? std::vector<std::string>{words[0]} : std::vector<std::string>{};
  const std::vector<std::string> outputs = images ? std::vector<std::string>{words[1]} : std::vector<std::string>{};
  refuse_same_file(options.save_preset, "--save-preset", inputs, outputs);
  refuse_same_file(options.trace, "--trace", inputs, outputs);
  if (!options.preset.empty()) refuse_same_file(options.save_preset, "--save-preset", {options.preset}, {});
  if (images) output_format(checked_files(options), words[1]);
  if (!images) next_output_is_last();  // the preset is all it writes
  Prepared prepared = prepare(run, common, options, true);
  if (images) {
    next_output_is_last();
    try {
      filter_file(prepared, prepared.bar.get(), words[0], words[1], options.max_pixels);
    } catch (const WriteCancelled&) {
      say_interrupted();
      return interrupted_status();
    }
  }
  prepared.close();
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
    std::string words[3];
    CLI::Option* given[3] = {};
  };
  auto options = std::make_shared<Options>();
  CLI::App* apply = app.add_subcommand("apply", "Filter one image, through one plug-in or a pipeline of several");
  apply->footer(
      "Pipeline: plughost apply P1 INPUT OUTPUT [options of P1] + P2 [options of P2] + ...\n"
      "  each step takes its own --set, --rect, --args, --flag and --datestamp; the image is read once and\n"
      "  written once. Preset: plughost apply --preset FILE.json INPUT OUTPUT runs the steps saved by\n"
      "  --save-preset FILE.json (which needs no INPUT and OUTPUT).");
  options->given[0] = apply->add_option("PLUGIN", options->words[0], kPluginHelp);
  options->given[1] = apply->add_option("INPUT", options->words[1],
                                        "The picture to filter: a PNG, JPEG, WebP or TIFF file; - for standard input");
  options->given[2] =
      apply->add_option("OUTPUT", options->words[2],
                        "Where the result goes, in the format of its extension or --format; - for standard output");
  add_filter_options(apply, options->filter);
  apply
      ->add_option("--format", options->filter.format,
                   "Output format, needed when OUTPUT is -: png, jpeg, webp or tiff")
      ->type_name("NAME");
  add_common_options(apply, common);
  // The plug-in's work runs in a worker process, so that a plug-in that
  // crashes is reported in one line.
  return {apply, [&common, options] {
            std::vector<std::string> words;
            for (int i = 0; i < 3; ++i) {
              if (options->given[i]->count() > 0) words.push_back(options->words[i]);
            }
            // The plug-ins run in a child process, so that one that crashes is
            // reported in a line of its own.
            return worker::run_contained(contained_name(common, options->filter, words),
                                         [&] { return run_apply(common, options->filter, words); });
          }};
}

}  // namespace plughost::cli
