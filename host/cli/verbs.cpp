// What the verbs share: options, checks, and one file through a plug-in.
#include "host/cli/verbs.h"

#include <charconv>
#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>

#include "host/cli/command_line.h"
#include "host/errors.h"
#include "host/interrupt.h"
#include "host/output_file.h"
#include "host/panel.h"
#include "platform/host.h"

namespace plughost::cli {

void warn(const std::string& message) { std::cerr << "plughost: warning: " << message << "\n"; }

bool parse_int(std::string_view text, int64_t* out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == separator) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

void add_common_options(CLI::App* verb, CommonOptions& options) {
  verb->add_option("--plugin-dir", options.plugin_dirs, "Extra plug-in directory, searched first (repeatable)")
      ->type_name("DIR")
      ->type_size(1)
      ->allow_extra_args(false);
  verb->add_flag("--verbose", options.verbose, "Copy the plug-in's debug output to stderr; say which processor path runs");
  add_cpu_option(verb, options);
}

void add_cpu_option(CLI::App* app, CommonOptions& options) {
  app->add_option("--cpu", options.cpu,
                  "Highest processor level the plug-ins may use: plain, avx2, avx512 (default PLUGHOST_CPU, "
                  "else all the machine has)")
      ->type_name("LEVEL");
}

void grant_cpu(const CommonOptions& options) {
  const char* variable = std::getenv("PLUGHOST_CPU");
  const bool from_option = !options.cpu.empty();
  const std::string text = from_option ? options.cpu : variable != nullptr ? variable : "";
  if (text.empty()) return;
  const std::optional<frame::CpuLevel> level = frame::parse_cpu_level(text);
  if (!level) {
    throw UsageError((from_option ? "--cpu " : "PLUGHOST_CPU=") + text + ": expected plain, avx2 or avx512");
  }
  platform::limit_cpu(*level);
  if (from_option) ::setenv("PLUGHOST_CPU", text.c_str(), 1);
}

CpuChoice cpu_choice(const std::string& plugin_name) {
  std::string_view key = plugin_name;
  if (key.size() > 7 && key.substr(key.size() - 7) == ".plugin") key.remove_suffix(7);
  const frame::CpuLevel granted = platform::cpu_level();
  return {frame::machine_cpu_level(), granted, frame::path_at(key, granted)};
}

std::string describe_cpu(const std::string& plugin_name) {
  const CpuChoice choice = cpu_choice(plugin_name);
  return "processor level " + std::string(frame::cpu_level_name(choice.granted)) + " granted (the machine runs " +
         std::string(frame::cpu_level_name(choice.machine)) + "), " + plugin_name + " runs its " +
         std::string(frame::cpu_level_name(choice.path)) + " path";
}

void add_filter_options(CLI::App* verb, FilterOptions& options) {
  verb->add_option("-s,--set", options.sets,
                   "Set one of the plug-in's options as you would in its window, by the name `plughost info` "
                   "shows (repeatable, applied in order)")
      ->type_name("NAME=VALUE")
      ->type_size(1)
      ->allow_extra_args(false);
  verb->add_option("-r,--rect", options.rect,
                   "Filter only this rectangle: left, top, right, bottom in pixels, right and bottom exclusive "
                   "(default the whole image)")
      ->type_name("L,T,R,B");
  options.args_option =
      verb->add_option("--args", options.args, "Options as one text, for plug-ins that read one (sample: MODE=1)")
          ->type_name("TEXT");
  options.flag_option =
      verb->add_option("--flag", options.flag,
                       "resize: 0 doubles the width and height (each pixel becomes a 2 x 2 block, the channels "
                       "inside the rectangle swapped as set); any other number swaps them in place (default 1)")
          ->type_name("N");
  verb->add_option("--datestamp", options.datestamp,
                   "The date and time the plug-in sees: days since 1978, minutes since midnight, fiftieths of a "
                   "second; the random filters' seed (default now)")
      ->type_name("D:M:T");
  verb->add_flag("--no-gauge", options.no_gauge, "Give the plug-in no progress display to report to");
  verb->add_option("--trace", options.trace,
                   "Record what the plug-in did (progress, option changes, debug output) as JSON lines; - for "
                   "standard output")
      ->type_name("FILE");
  verb->add_option("--trace-calls", options.trace_calls,
                   "Write every call the plug-in makes to the platform as JSON lines; - for stdout")
      ->type_name("FILE");
  verb->add_flag("-q,--quiet", options.quiet, "No progress bar");
  add_max_pixels_option(verb, options.max_pixels);
  verb->add_flag("--force", options.force, "Replace an output even when its permissions forbid writing it");
}

void add_max_pixels_option(CLI::App* verb, uint64_t& max_pixels) {
  verb->add_option("--max-pixels", max_pixels,
                   "Refuse images with more pixels, before decoding them (default 2^28, at most " +
                       std::to_string(kMaxPixelsLimit) + ")")
      ->type_name("N")
      ->check(CLI::Range(uint64_t{1}, kMaxPixelsLimit).description(""));
}

void add_version_flag(CLI::App* app) { app->set_version_flag("--version", "plughost " PLUGHOST_VERSION); }

void add_example(CLI::App* verb, const std::string& example) { verb->footer("Example:\n  " + example); }

Job checked_job(const FilterOptions& options) {
  for (const std::string& setting : options.sets) {
    try {
      parse_setting(setting);
    } catch (const UsageError& error) {
      throw UsageError("--set " + setting + ": " + error.what());
    }
  }
  Job job;
  if (!options.rect.empty()) job.rect = parse_rect(options.rect);
  if (options.args_option->count() > 0) job.args.args = options.args;
  job.args.flag = options.flag;
  if (!options.datestamp.empty()) job.clock = parse_datestamp(options.datestamp);
  job.force = options.force;
  return job;
}

void report_platform() {
  for (const std::string& line : platform::errors()) warn("platform: " + line);
  platform::clear_errors();
}

void report_leaks(bool verbose) {
  if (!verbose) return;
  for (const platform::LeakReport& leak : platform::leak_reports()) {
    warn(leak.library + " left " + std::to_string(leak.blocks) + " blocks (" + std::to_string(leak.bytes) +
         " bytes) and " + std::to_string(leak.objects) + " objects");
  }
  platform::clear_leak_reports();
}

Prepared prepare(const std::string& plugin, const CommonOptions& common, const FilterOptions& options,
                 const Job& job, bool bar_allowed) {
  Prepared out;
  if (!options.trace.empty()) out.trace = Trace::open(options.trace);
  if (!options.trace_calls.empty()) out.call_trace = CallTraceFile::open(options.trace_calls);
  if (job.clock) {
    platform::set_clock(*job.clock);
  } else {
    platform::use_real_clock();
  }
  out.bar = std::make_unique<ProgressBar>(bar_allowed && !options.quiet);
  SessionConfig config;
  config.plugin_dirs = plugin_search_path(common.plugin_dirs);
  config.gauge = !options.no_gauge;
  config.trace = out.trace.get();
  config.debug_to_stderr = common.verbose;
  ProgressBar* bar = out.bar.get();
  config.gauge_listener = [bar](Tag attribute, IPTR value) { bar->gauge(attribute, value); };
  out.session = std::make_unique<Session>(plugin, std::move(config));
  if (common.verbose) std::cerr << "plughost: " << describe_cpu(out.session->name()) << "\n";
  out.session->check_args(job.args, options.flag_option->count() > 0);
  out.session->create_panel();
  for (const std::string& setting : options.sets) out.session->apply_setting(setting);
  return out;
}

void filter_file(Session& session, ProgressBar* bar, const Job& job, const std::string& input,
                 const std::string& output, uint64_t max_pixels) {
  check_output_replaceable(output, job.force);
  auto phase = [bar](std::string_view label, double fraction) {
    if (bar != nullptr) bar->phase(label, fraction);
  };
  HostPicture picture;
  phase(ProgressBar::kDecoding, 0);
  picture.load(input, max_pixels);
  const HostImage& image = picture.record();
  const PixelRect rect = job.rect.value_or(PixelRect{0, 0, image.width, image.height});
  check_rect(rect, image.width, image.height, input);
  phase(ProgressBar::kFiltering, 0);
  session.process(picture, rect, job.args);
  // What the platform noticed goes to its own line, not over the bar.
  if (bar != nullptr) bar->clear();
  report_platform();
  phase(ProgressBar::kEncoding, 0);
  write_image(output, image.pixels, image.width, image.height, kJpegQuality, [] { return interrupted(); });
  if (bar != nullptr) bar->clear();
}

void check_trace(const Trace* trace) {
  if (trace != nullptr && !trace->error().empty()) throw WorkError(trace->error());
}

void check_call_trace(CallTraceFile* trace) {
  if (trace == nullptr) return;
  trace->close();
  if (!trace->error().empty()) throw WorkError(trace->error());
}

}  // namespace plughost::cli
