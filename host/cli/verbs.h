// What the verbs of plughost share: the options every verb or every filter
// run takes, the checks made before a plug-in is opened, and the one path of
// a file through a plug-in (read, filter, write) that apply and batch use.
// Each verb lives in a file of its own and adds its subcommand here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/records.h"
#include "host/image_io.h"
#include "host/progress_bar.h"
#include "host/session.h"
#include "host/trace.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace plughost::cli {


struct CommonOptions {
  std::vector<std::string> plugin_dirs;
  bool verbose = false;
};

struct FilterOptions {
  std::vector<std::string> sets;
  std::string rect;
  std::string args;
  LONG flag = 1;
  std::string datestamp;
  bool no_gauge = false;
  std::string trace;
  bool quiet = false;
  uint64_t max_pixels = kDefaultMaxPixels;
  // Reading and writing the files.
  int quality = codec::kDefaultQuality;
  std::string subsampling = "420";
  int png_compression = codec::kDefaultPngCompression;
  bool lossless = false;
  int threads = 0;
  bool strip = false;
  bool auto_orient = false;
  std::string format;
  // Filled in from the parsed command line.
  CLI::Option* args_option = nullptr;
  CLI::Option* flag_option = nullptr;
};

// What every file of a run shares once the options are checked.
struct Job {
  std::optional<PixelRect> rect;
  ProcessArgs args;
  std::optional<struct DateStamp> clock;
  // How outputs are encoded; encode.format is set per file from --format or
  // the output's name.
  codec::EncodeOptions encode;
  std::optional<codec::Format> format;  // --format
  bool auto_orient = false;
};

// The format an output is written in: --format, else its extension. Throws
// UsageError when there is none ("-" needs --format).
codec::Format output_format(const Job& job, const std::string& output);

// A verb: its subcommand, and what runs once the command line has parsed.
struct Verb {
  CLI::App* command = nullptr;
  std::function<int()> run;
};

Verb add_list_verb(CLI::App& app, CommonOptions& common);
Verb add_info_verb(CLI::App& app, CommonOptions& common);
Verb add_apply_verb(CLI::App& app, CommonOptions& common);
Verb add_batch_verb(CLI::App& app, CommonOptions& common);
Verb add_serve_verb(CLI::App& app, CommonOptions& common);

void warn(const std::string& message);
bool parse_int(std::string_view text, int64_t* out);
std::vector<std::string_view> split(std::string_view text, char separator);

void add_common_options(CLI::App* verb, CommonOptions& options);
void add_filter_options(CLI::App* verb, FilterOptions& options);
// Everything about a filter run that can be checked before the plug-in is
// opened.
Job checked_job(const FilterOptions& options);

// What the platform noticed (misuse, leaks) since it was last asked.
void report_platform();
void report_leaks(bool verbose);

// The plug-in opened, its panel built and the settings applied: what apply
// and batch do before their first file.
struct Prepared {
  std::unique_ptr<Trace> trace;
  std::unique_ptr<ProgressBar> bar;
  std::unique_ptr<Session> session;
};
Prepared prepare(const std::string& plugin, const CommonOptions& common, const FilterOptions& options,
                 const Job& job, bool bar_allowed);

// One file through the plug-in. Throws ImageError, WorkError, UsageError (the
// rectangle) or WriteCancelled.
void filter_file(Session& session, ProgressBar* bar, const Job& job, const std::string& input,
                 const std::string& output, uint64_t max_pixels);

// A trace that could not be written fails the run.
void check_trace(const Trace* trace);

}  // namespace plughost::cli
