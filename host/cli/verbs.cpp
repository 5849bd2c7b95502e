// What the verbs share: options, checks, and one file through a plug-in.
#include "host/cli/verbs.h"

#include <charconv>
#include <iostream>

#include <CLI/CLI.hpp>

#include "host/cli/command_line.h"
#include "host/errors.h"
#include "host/interrupt.h"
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
  verb->add_flag("--verbose", options.verbose, "Copy the plug-in's debug output to stderr");
}

void add_filter_options(CLI::App* verb, FilterOptions& options) {
  verb->add_option("-s,--set", options.sets, "Act on a gadget as a user would, in order (repeatable)")
      ->type_name("NAME=VALUE")
      ->type_size(1)
      ->allow_extra_args(false);
  verb->add_option("-r,--rect", options.rect, "The rectangle to filter, right and bottom exclusive; default all")
      ->type_name("L,T,R,B");
  options.args_option =
      verb->add_option("--args", options.args, "The argument string of the long PluginProcess form (sample)")
          ->type_name("TEXT");
  options.flag_option =
      verb->add_option("--flag", options.flag, "The flag of the long PluginProcess form (resize); default 1")
          ->type_name("N");
  verb->add_option("--datestamp", options.datestamp, "What DateStamp returns: days, minutes, ticks")
      ->type_name("D:M:T");
  verb->add_flag("--no-gauge", options.no_gauge, "Hand the plug-in a null gauge");
  verb->add_option("--trace", options.trace, "Write what the plug-in did as JSON lines; - for stdout")
      ->type_name("FILE");
  verb->add_flag("-q,--quiet", options.quiet, "No progress bar");
  verb->add_option("--max-pixels", options.max_pixels, "Refuse larger images before decoding (default 2^28)")
      ->type_name("N");
  verb->add_option("--quality", options.quality, "JPEG and WebP quality, 1 to 100 (default 92)")
      ->type_name("1..100")
      ->check(CLI::Range(1, 100).description(""));
  verb->add_option("--subsampling", options.subsampling, "JPEG chroma subsampling: 444, 422 or 420 (default)")
      ->type_name("444|422|420")
      ->check(CLI::IsMember({"444", "422", "420"}).description(""));
  verb->add_option("--png-compression", options.png_compression,
                   "PNG zlib level, 0 to 9; by default 1 for colour (fast, files about the size other tools "
                   "write by default) and 6 for grey or palette; 9 is smallest and several times slower")
      ->type_name("0..9")
      ->check(CLI::Range(0, 9).description(""));
  verb->add_flag("--lossless", options.lossless, "Write WebP lossless (default lossy at --quality)");
  verb->add_option("--threads", options.threads, "Threads for encoding (default every core); the file is the same")
      ->type_name("N")
      ->check(CLI::Range(1, 1024).description(""));
  verb->add_flag("--strip", options.strip,
                 "Leave out the input's metadata (ICC profile, EXIF, XMP, resolution); kept by default");
  verb->add_flag("--auto-orient", options.auto_orient,
                 "Turn the pixels upright as the EXIF orientation says and reset the tag, before filtering; "
                 "--rect then refers to the turned image");
}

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
  if (!options.format.empty()) {
    job.format = codec::format_of_option(options.format);
    if (!job.format) throw UsageError("--format " + options.format + ": use png, jpeg, webp or tiff");
  }
  job.encode.quality = options.quality;
  job.encode.subsampling = options.subsampling == "444"   ? codec::Subsampling::S444
                           : options.subsampling == "422" ? codec::Subsampling::S422
                                                          : codec::Subsampling::S420;
  job.encode.png_compression = options.png_compression;
  job.encode.lossless = options.lossless;
  job.encode.threads = options.threads;
  job.encode.strip = options.strip;
  job.auto_orient = options.auto_orient;
  return job;
}

codec::Format output_format(const Job& job, const std::string& output) {
  if (job.format) return *job.format;
  if (output == "-") throw UsageError("-: writing to standard output needs --format png|jpeg|webp|tiff");
  const std::optional<codec::Format> format = codec::format_of_name(output);
  if (!format) throw UsageError(output + ": unknown image format (use .png, .jpg, .webp or .tif, or --format)");
  return *format;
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
  out.session->check_args(job.args, options.flag_option->count() > 0);
  out.session->create_panel();
  for (const std::string& setting : options.sets) out.session->apply_setting(setting);
  return out;
}

void filter_file(Session& session, ProgressBar* bar, const Job& job, const std::string& input,
                 const std::string& output, uint64_t max_pixels) {
  codec::EncodeOptions encode = job.encode;
  encode.format = output_format(job, output);
  HostPicture picture;
  const codec::Picture facts = picture.load(input, max_pixels, {}, job.auto_orient);
  const HostImage& image = picture.record();
  // A size the output format cannot hold is refused before the work.
  if (std::string why = codec::check_size(encode.format, image.width, image.height); !why.empty()) {
    throw ImageError(output + ": " + why);
  }
  const PixelRect rect = job.rect.value_or(PixelRect{0, 0, image.width, image.height});
  check_rect(rect, image.width, image.height, input);
  session.process(picture, rect, job.args);
  if (bar != nullptr) bar->clear();
  report_platform();
  const WriteScope scope;
  write_picture(output, image.pixels, image.width, image.height, &facts.metadata, &facts.stored, encode,
                [] { return interrupted(); });
}

void check_trace(const Trace* trace) {
  if (trace != nullptr && !trace->error().empty()) throw WorkError(trace->error());
}

}  // namespace plughost::cli
