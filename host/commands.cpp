// The verbs of plughost. apply and batch share one path for a file: read,
// filter, write; batch only adds the loop, the worker processes and the tally.
#include "host/commands.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "host/errors.h"
#include "host/image_io.h"
#include "host/interrupt.h"
#include "host/panel.h"
#include "host/progress_bar.h"
#include "host/serve/serve.h"
#include "host/session.h"
#include "host/trace.h"
#include "host/write_all.h"
#include "platform/host.h"

namespace plughost {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Upper limit for --jobs, applied when the option is parsed and again in run_batch.
constexpr int kMaxJobs = 256;
constexpr int kJpegQuality = 92;
// The words of a worker's result lines.
constexpr std::string_view kOk = "ok";
// The space belongs to the word: run_workers cuts off exactly this length to get at the reason.
constexpr std::string_view kFail = "FAIL ";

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
  // Filled in from the parsed command line.
  CLI::Option* args_option = nullptr;
  // Its count tells a given --flag 1 from the default 1, which the value cannot.
  CLI::Option* flag_option = nullptr;
};

// What every file of a run shares once the options are checked.
struct Job {
  // Empty means the whole image, worked out for each file in filter_file.
  std::optional<PixelRect> rect;
  ProcessArgs args;
  // Empty means that the real clock runs.
  std::optional<struct DateStamp> clock;
};

void warn(const std::string& message) { std::cerr << "plughost: warning: " << message << "\n"; }

// The whole text must be one number: "12x" fails because parsing stops before the end, and a value
// beyond 64 bits sets the error. from_chars does not accept a plus sign, so one is removed first.
bool parse_int(std::string_view text, int64_t* out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// Keeps empty parts, so that callers can count them: "1,,3" gives three parts and an empty text
// gives one. The loop runs one step past the end to push the last part. The views point into text,
// which must outlive them.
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

// allow_extra_args(false) holds each --plugin-dir to one value; a vector option would otherwise
// also swallow the words after it, such as the plug-in's name. CLI11 keeps references to the
// fields, so options must stay in place until parsing is over.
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
}

// Everything about a filter run that can be checked before the plug-in is
// opened.
Job checked_job(const FilterOptions& options) {
  // The parsed result is thrown away: the call is made for its exception alone, which is raised
  // again with the option's text in front. prepare applies the settings later.
  for (const std::string& setting : options.sets) {
    try {
      parse_setting(setting);
    } catch (const UsageError& error) {
      throw UsageError("--set " + setting + ": " + error.what());
    }
  }
  Job job;
  if (!options.rect.empty()) job.rect = parse_rect(options.rect);
  // Asks whether the option was given, not whether it has text, so --args "" passes an empty
  // string on while leaving it out passes nothing.
  if (options.args_option->count() > 0) job.args.args = options.args;
  job.args.flag = options.flag;
  if (!options.datestamp.empty()) job.clock = parse_datestamp(options.datestamp);
  return job;
}

// Clears the list after printing, so that a message is not repeated at the next call.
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

// The plug-in opened, its panel built and the settings applied: what apply
// and batch do before their first file.
struct Prepared {
  // The order of the members matters: they are destroyed from the last to the first, so the
  // session goes while the trace and the bar, which it reaches through raw pointers, still exist.
  std::unique_ptr<Trace> trace;
  std::unique_ptr<ProgressBar> bar;
  std::unique_ptr<Session> session;
};

Prepared prepare(const std::string& plugin, const CommonOptions& common, const FilterOptions& options,
                 const Job& job, bool bar_allowed) {
  Prepared out;
  if (!options.trace.empty()) out.trace = Trace::open(options.trace);
  // Set before the session is made, so that a plug-in reading the time while it opens or builds
  // its panel already gets the chosen one.
  if (job.clock) {
    platform::set_clock(*job.clock);
  } else {
    platform::use_real_clock();
  }
  // Made even when it is not to be shown, so that the listener below has an object to call.
  out.bar = std::make_unique<ProgressBar>(bar_allowed && !options.quiet);
  SessionConfig config;
  config.plugin_dirs = plugin_search_path(common.plugin_dirs);
  config.gauge = !options.no_gauge;
  config.trace = out.trace.get();
  config.debug_to_stderr = common.verbose;
  // The listener takes the heap address rather than a reference to out, since that address stays
  // the same when Prepared is moved to the caller.
  ProgressBar* bar = out.bar.get();
  config.gauge_listener = [bar](Tag attribute, IPTR value) { bar->gauge(attribute, value); };
  out.session = std::make_unique<Session>(plugin, std::move(config));
  // The second argument says whether --flag was really typed. The check runs before a panel is
  // built and before settings are applied.
  out.session->check_args(job.args, options.flag_option->count() > 0);
  out.session->create_panel();
  // Kept in command-line order, because a setting may act on what an earlier one left behind.
  for (const std::string& setting : options.sets) out.session->apply_setting(setting);
  return out;
}

// One file through the plug-in. Throws ImageError, WorkError, UsageError (the
// rectangle) or WriteCancelled.
void filter_file(Session& session, ProgressBar* bar, const Job& job, const std::string& input,
                 const std::string& output, uint64_t max_pixels) {
  HostPicture picture;
  picture.load(input, max_pixels);
  const HostImage& image = picture.record();
  // An image has no size until it is loaded, so the default rectangle and the bounds check come
  // here, once per file, and not in checked_job.
  const PixelRect rect = job.rect.value_or(PixelRect{0, 0, image.width, image.height});
  check_rect(rect, image.width, image.height, input);
  session.process(picture, rect, job.args);
  // Takes the bar off the terminal before warnings are printed over it. Workers pass null.
  if (bar != nullptr) bar->clear();
  report_platform();
  // Lives until the end of the function and so covers just the write, not the plug-in's work.
  // write_image asks the callback whether to stop.
  const WriteScope scope;
  write_image(output, image.pixels, image.width, image.height, kJpegQuality, [] { return interrupted(); });
}

void check_trace(const Trace* trace) {
  if (trace != nullptr && !trace->error().empty()) throw WorkError(trace->error());
}

// ---------------------------------------------------------------------------
// list

int run_list(const CommonOptions& common, bool json) {
  const std::vector<std::string> dirs = plugin_search_path(common.plugin_dirs);
  Json plugins = Json::array();
  bool failed = false;
  for (const PluginFile& plugin : find_plugin_files(dirs)) {
    // A plug-in that fails to open is reported and skipped, so the rest are still listed; the exit
    // code remembers the failure.
    try {
      SessionConfig config;
      config.plugin_dirs = dirs;
      config.gauge = false;
      config.debug_to_stderr = common.verbose;
      // No panel is built here: the name, the version and the identification are there once the
      // plug-in is open.
      const Session session(plugin.path, std::move(config));
      const Library* library = session.library();
      const std::string version =
          std::to_string(library->lib_Version) + "." + std::to_string(library->lib_Revision);
      if (json) {
        plugins.push_back({{"name", session.name()},
                           {"version", library->lib_Version},
                           {"revision", library->lib_Revision},
                           {"id", session.id_string()},
                           {"path", plugin.path}});
      } else {
        std::printf("%-18s %-6s %s\n", session.name().c_str(), version.c_str(), session.id_string().c_str());
      }
    } catch (const WorkError& error) {
      std::cerr << "plughost: error: " << error.what() << "\n";
      failed = true;
    }
  }
  // Printed once at the end, so that the output is one whole document even when some plug-ins
  // failed.
  if (json) std::cout << Json{{"plugins", plugins}}.dump(2) << "\n";
  return failed ? kExitFailed : kExitDone;
}

// ---------------------------------------------------------------------------
// info

int run_info(const CommonOptions& common, const std::string& plugin, bool json) {
  SessionConfig config;
  config.plugin_dirs = plugin_search_path(common.plugin_dirs);
  config.debug_to_stderr = common.verbose;
  Session session(plugin, std::move(config));
  // The gadgets, their count and the tree printed below come from the panel, so it must be built
  // first.
  session.create_panel();
  const Library* library = session.library();
  const std::string path = platform::library_path(library);
  if (json) {
    Json gadgets = Json::array();
    for (const PanelNode* gadget : value_gadgets(session.panel())) {
      // An unnamed gadget and a negative slot become null, which keeps the keys the same for each
      // entry.
      gadgets.push_back({{"name", gadget->name.empty() ? Json() : Json(gadget->name)},
                         {"slot", gadget->slot >= 0 ? Json(gadget->slot) : Json()},
                         {"class", gadget->class_name}});
    }
    Json out = {{"name", session.name()},
                      {"version", library->lib_Version},
                      {"revision", library->lib_Revision},
                      {"id", session.id_string()},
                      {"path", path},
                      {"forms", {{"create_gui", form_word(session.forms().gui)},
                                 {"process", form_word(session.forms().process)}}},
                      {"gadget_count", session.gadget_count()},
                      {"gadgets", gadgets},
                      {"panel", to_json(session.panel())},
                      {"uses_clock", session.forms().uses_clock}};
    // The query is made only where the plug-in's forms include it. A question left unanswered
    // becomes null here and "(no answer)" or "-" in the text form.
    if (session.forms().info_query) {
      const QueryAnswers answers = query_answers(session.library());
      auto text = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(); };
      Json numbers = Json::array();
      for (const auto& n : answers.numbers) numbers.push_back(n ? Json(*n) : Json());
      out["query"] = {{"name", text(answers.name)},
                           {"description", text(answers.description)},
                           {"author", text(answers.author)},
                           {"numbers", numbers}};
    }
    std::cout << out.dump(2) << "\n";
  } else {
    std::cout << session.id_string() << "\n"
              << "version " << library->lib_Version << "." << library->lib_Revision << ", " << path << "\n";
    if (session.forms().info_query) {
      const QueryAnswers answers = query_answers(session.library());
      auto text = [](const std::optional<std::string>& t) { return t ? *t : std::string("(no answer)"); };
      std::cout << "information query:\n"
                << "  name: " << text(answers.name) << "\n"
                << "  description: " << text(answers.description) << "\n"
                << "  author: " << text(answers.author) << "\n"
                << "  numbers:";
      for (const auto& n : answers.numbers) std::cout << " " << (n ? std::to_string(*n) : std::string("-"));
      std::cout << "\n";
    }
    if (session.forms().uses_clock) {
      std::cout << "depends on the clock: its random numbers are seeded from DateStamp; "
                   "--datestamp D:M:T makes a run repeatable\n";
    }
    std::cout << "panel, " << session.gadget_count() << (session.gadget_count() == 1 ? " slot" : " slots") << ":\n"
              << format_tree(session.panel());
  }
  return kExitDone;
}

// ---------------------------------------------------------------------------
// apply

int run_apply(const CommonOptions& common, const FilterOptions& options, const std::string& plugin,
              const std::string& input, const std::string& output) {
  // The options and the output's extension are checked before prepare, so that a typing mistake is
  // reported without running plug-in code.
  const Job job = checked_job(options);
  if (!writable_extension(output)) throw UsageError(output + ": unknown image format (use .png, .jpg or .jpeg)");
  Prepared prepared = prepare(plugin, common, options, job, true);
  try {
    filter_file(*prepared.session, prepared.bar.get(), job, input, output, options.max_pixels);
  } catch (const WriteCancelled&) {
    say_interrupted();
    return kExitInterrupted;
  }
  // The session is closed first, so that what the plug-in does or leaves behind while closing
  // still reaches the reports and the trace check below.
  prepared.session.reset();
  report_platform();
  report_leaks(common.verbose);
  check_trace(prepared.trace.get());
  return kExitDone;
}

// ---------------------------------------------------------------------------
// batch

struct BatchFile {
  std::string input;
  std::string output;
  std::string failure;  // known before the run: no output name
};

// Gives one entry per input in the same order, failed ones included, because workers refer to
// files by index. With a/x.png and b/x.png the first claims x.png in the output directory and the
// second is marked as failed rather than overwriting it.
std::vector<BatchFile> plan_batch(const std::vector<std::string>& inputs, const std::string& dir,
                                  const std::string& format) {
  std::vector<BatchFile> files;
  std::map<std::string, std::string> claimed;
  for (const std::string& input : inputs) {
    BatchFile file{input, {}, {}};
    const fs::path path(input);
    std::string extension = format.empty() ? path.extension().string() : "." + format;
    // The x turns a bare extension into a whole file name, like the path run_apply passes.
    if (!writable_extension("x" + extension)) {
      file.failure = "no output format for this name (use --format png|jpg)";
    } else {
      file.output = (fs::path(dir) / path.stem()).string() + extension;
      // emplace leaves an existing entry alone, so previous names the input that claimed the
      // output first.
      const auto [previous, fresh] = claimed.emplace(file.output, input);
      if (!fresh) file.failure = "same output file as " + previous->second + " (" + file.output + ")";
    }
    files.push_back(std::move(file));
  }
  return files;
}

// Empty when the file was done, else why not; never names the input twice.
std::string batch_one(Session& session, ProgressBar* bar, const Job& job, const BatchFile& file,
                      uint64_t max_pixels) {
  if (!file.failure.empty()) return file.failure;
  try {
    filter_file(session, bar, job, file.input, file.output, max_pixels);
    return {};
  } catch (const WriteCancelled&) {
    // An interrupt must end the whole batch, so it is passed on instead of becoming this file's
    // failure.
    throw;
  } catch (const std::exception& error) {
    if (bar != nullptr) bar->clear();
    std::string reason = error.what();
    const std::string prefix = file.input + ": ";
    // print_result puts the input's name in front, so "a.png: truncated" is cut down to
    // "truncated".
    if (reason.compare(0, prefix.size(), prefix) == 0) reason.erase(0, prefix.size());
    // A worker sends its result as one line, and a line break inside the reason would split it in
    // two.
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    return reason;
  }
}

void print_result(const BatchFile& file, const std::string& failure) {
  if (failure.empty()) {
    std::printf("%s: ok\n", file.input.c_str());
  } else {
    std::printf("%s: FAIL %s\n", file.input.c_str(), failure.c_str());
  }
  // Shows each result as it comes, even when stdout is a pipe and would be buffered.
  std::fflush(stdout);
}

// A worker: every jobs-th file from its first, one result line each
// ("INDEX ok" or "INDEX FAIL REASON") on its pipe.
[[noreturn]] void run_worker(Session& session, const Job& job, const std::vector<BatchFile>& files, size_t first,
                             size_t step, int fd, uint64_t max_pixels, Trace* trace) {
  int status = kExitDone;
  try {
    // With 3 workers the second one takes files 1, 4, 7 and so on. run_workers uses the same
    // stride to find the files of a dead worker.
    for (size_t i = first; i < files.size(); i += step) {
      const std::string failure = batch_one(session, nullptr, job, files[i], max_pixels);
      write_all(fd, std::to_string(i) + " " + (failure.empty() ? std::string(kOk) : std::string(kFail) + failure) + "\n");
    }
  } catch (const WriteCancelled&) {
    status = kExitInterrupted;
  }
  // _exit runs no destructors and flushes no streams, so both are written out by hand. A normal
  // exit would run the parent's cleanup a second time in this copy of it.
  if (trace != nullptr) trace->flush_debug();
  std::fflush(nullptr);
  _exit(status);
}

// Runs the files over worker processes; results are printed in the order of
// the files. A worker that dies fails the files it had not reported.
std::vector<std::string> run_workers(Session& session, const Job& job, const std::vector<BatchFile>& files,
                                     int jobs, uint64_t max_pixels, Trace* trace) {
  // Text still buffered at the fork would be copied into each child and printed again by its own
  // flush.
  std::fflush(nullptr);
  struct Worker {
    pid_t pid;
    // The read end of the worker's pipe; -1 once it has been closed.
    int fd;
    // The start of a line whose end has not arrived yet.
    std::string pending;
  };
  std::vector<Worker> workers;
  for (int k = 0; k < jobs; ++k) {
    int ends[2];
    if (pipe(ends) != 0) throw WorkError(std::string("cannot start a worker (") + std::strerror(errno) + ")");
    const pid_t pid = fork();
    if (pid < 0) throw WorkError(std::string("cannot start a worker (") + std::strerror(errno) + ")");
    if (pid == 0) {
      become_worker();
      close(ends[0]);
      // The child inherits the parent's read ends of the earlier pipes. Left open, they would keep
      // those pipes from breaking when the parent is gone.
      for (const Worker& other : workers) close(other.fd);
      // Does not return, so the child never reaches the parent's code below.
      run_worker(session, job, files, static_cast<size_t>(k), static_cast<size_t>(jobs), ends[1], max_pixels, trace);
    }
    add_worker(pid);
    // As long as the parent held the write end, read would never report the end of the pipe and
    // the loop below would not finish. Closing it before the next fork also keeps it out of later
    // workers.
    close(ends[1]);
    workers.push_back({pid, ends[0], {}});
  }

  // No value means not reported yet; an empty string means done.
  std::vector<std::optional<std::string>> results(files.size());
  size_t next = 0;
  // Prints only the unbroken run from next: with results for files 0 and 2, file 0 is printed and
  // 2 waits for 1.
  auto print_ready = [&] {
    for (; next < files.size() && results[next]; ++next) print_result(files[next], *results[next]);
  };
  size_t open_pipes = workers.size();
  while (open_pipes > 0) {
    // Built anew each round, so that closed pipes drop out.
    std::vector<pollfd> polls;
    for (const Worker& worker : workers) {
      if (worker.fd >= 0) polls.push_back({worker.fd, POLLIN, 0});
    }
    if (poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (Worker& worker : workers) {
      if (worker.fd < 0) continue;
      const auto ready = std::find_if(polls.begin(), polls.end(), [&](const pollfd& p) { return p.fd == worker.fd; });
      // Any event counts, not just POLLIN: a hang-up must reach read as well, whose 0 closes the
      // pipe and lowers open_pipes.
      if (ready == polls.end() || ready->revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(worker.fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        close(worker.fd);
        worker.fd = -1;
        --open_pipes;
        continue;
      }
      worker.pending.append(buffer, static_cast<size_t>(got));
      // One read may bring several lines or a part of one; complete lines are taken off and the
      // rest waits in pending.
      for (size_t end; (end = worker.pending.find('\n')) != std::string::npos;) {
        const std::string line = worker.pending.substr(0, end);
        worker.pending.erase(0, end + 1);
        const size_t space = line.find(' ');
        int64_t index = -1;
        // A line without a valid index is ignored, which leaves its file unreported. The range
        // check protects the access to results.
        if (space == std::string::npos || !parse_int(std::string_view(line).substr(0, space), &index) ||
            index < 0 || static_cast<size_t>(index) >= files.size()) {
          continue;
        }
        const std::string_view rest = std::string_view(line).substr(space + 1);
        // "ok" is cut away whole, leaving the empty string that means done; from "FAIL truncated"
        // the first 5 characters go and "truncated" stays.
        results[static_cast<size_t>(index)] = std::string(rest.substr(rest == kOk ? rest.size() : kFail.size()));
      }
      print_ready();
    }
  }

  bool interrupted_worker = false;
  for (size_t k = 0; k < workers.size(); ++k) {
    int status = 0;
    // Waiting is resumed when a signal breaks it off, so that status is read from a worker that
    // has really ended.
    while (waitpid(workers[k].pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kExitInterrupted) interrupted_worker = true;
    std::string reason = "the worker ended before this file was done";
    if (WIFSIGNALED(status)) reason += " (signal " + std::to_string(WTERMSIG(status)) + ")";
    // Walks the files this worker was given, by the stride of run_worker, and fills in just those
    // without a result.
    for (size_t i = k; i < files.size(); i += workers.size()) {
      if (!results[i]) results[i] = reason;
    }
  }
  // Comes after the waiting: once a worker has been reaped, its process number may be given to
  // another process.
  forget_workers();
  // Thrown before the last print, so that files cut off by an interrupt are not listed as
  // failures.
  if (interrupted_worker || interrupted()) throw WriteCancelled("interrupted");
  // Each file has a result by now, so this prints the ones still held back by a gap.
  print_ready();
  std::vector<std::string> out;
  for (auto& result : results) out.push_back(result.value_or(std::string()));
  return out;
}

int run_batch(const CommonOptions& common, const FilterOptions& options, const std::string& plugin,
              const std::string& output_dir, const std::string& format, int jobs,
              const std::vector<std::string>& inputs) {
  const Job job = checked_job(options);
  std::error_code error;
  fs::create_directories(output_dir, error);
  // Whether the directory exists is what decides; the error from creating it only adds the reason
  // to the message.
  if (!fs::is_directory(output_dir)) {
    throw WorkError(output_dir + ": cannot make the output directory" +
                    (error ? " (" + error.message() + ")" : std::string()));
  }
  const std::vector<BatchFile> files = plan_batch(inputs, output_dir, format);
  // No more workers than files: --jobs 8 with 3 files gives 3. INPUT is a required option, so
  // there is at least one file and the upper limit does not fall below 1.
  jobs = std::clamp(jobs, 1, std::min<int>(kMaxJobs, static_cast<int>(files.size())));
  // Only a single job gets a bar, since workers run without one.
  Prepared prepared = prepare(plugin, common, options, job, jobs == 1);

  std::vector<std::string> failures;
  try {
    if (jobs == 1) {
      for (const BatchFile& file : files) {
        failures.push_back(batch_one(*prepared.session, prepared.bar.get(), job, file, options.max_pixels));
        print_result(file, failures.back());
      }
    } else {
      // Forking copies the session prepared above, so a worker starts with the panel built and the
      // settings applied.
      failures = run_workers(*prepared.session, job, files, jobs, options.max_pixels, prepared.trace.get());
    }
  } catch (const WriteCancelled&) {
    say_interrupted();
    return kExitInterrupted;
  }
  // An empty string stands for success, so the others are counted.
  const size_t failed = static_cast<size_t>(std::count_if(failures.begin(), failures.end(), [](const auto& f) {
    return !f.empty();
  }));
  std::printf("%zu passed, %zu failed\n", failures.size() - failed, failed);
  prepared.session.reset();
  report_platform();
  report_leaks(common.verbose);
  check_trace(prepared.trace.get());
  // One failed file is enough for the failure code, though the others have been written.
  return failed > 0 ? kExitFailed : kExitDone;
}

// Must list the same names as the add_subcommand calls below: a verb missing here is refused
// before CLI11 sees it.
const char* const kVerbs[] = {"list", "info", "apply", "batch", "serve"};

}  // namespace

PixelRect parse_rect(const std::string& text) {
  const std::vector<std::string_view> parts = split(text, ',');
  int64_t values[4] = {};
  bool ok = parts.size() == 4;
  for (size_t i = 0; ok && i < 4; ++i) {
    // The range is tested while the number still has 64 bits, because the casts below would cut it
    // down. The first bad part ends the loop.
    ok = parse_int(parts[i], &values[i]) && values[i] >= INT32_MIN && values[i] <= INT32_MAX;
  }
  if (!ok) throw UsageError("--rect " + text + ": expected L,T,R,B (four whole numbers)");
  const PixelRect rect{static_cast<int32_t>(values[0]), static_cast<int32_t>(values[1]),
                       static_cast<int32_t>(values[2]), static_cast<int32_t>(values[3])};
  // Equal edges pass, so 10,10,10,20 is accepted as an empty rectangle. Negative edges pass as
  // well and are left to check_rect, which knows the image.
  if (rect.right < rect.left || rect.bottom < rect.top) {
    throw UsageError("--rect " + text + ": right and bottom may not lie before left and top");
  }
  return rect;
}

struct DateStamp parse_datestamp(const std::string& text) {
  const std::vector<std::string_view> parts = split(text, ':');
  int64_t values[3] = {};
  bool ok = parts.size() == 3;
  for (size_t i = 0; ok && i < 3; ++i) ok = parse_int(parts[i], &values[i]) && values[i] >= 0;
  // Each field must fit inside the next larger unit: 1:90:500 is day 1, half past one, and 10
  // seconds at 50 ticks a second. Days need only fit the 32-bit field.
  ok = ok && values[0] <= INT32_MAX && values[1] < 24 * 60 && values[2] < 60 * TICKS_PER_SECOND;
  if (!ok) {
    throw UsageError("--datestamp " + text +
                     ": expected D:M:T (days since 1978, minutes since midnight below 1440, ticks below 3000)");
  }
  struct DateStamp stamp {};
  stamp.ds_Days = static_cast<LONG>(values[0]);
  stamp.ds_Minute = static_cast<LONG>(values[1]);
  stamp.ds_Tick = static_cast<LONG>(values[2]);
  return stamp;
}

void check_rect(const PixelRect& rect, int32_t width, int32_t height, const std::string& image) {
  // Right and bottom are exclusive, so they may equal the size: 640 is a valid right edge in an
  // image 640 wide.
  if (rect.left < 0 || rect.top < 0 || rect.right > width || rect.bottom > height) {
    throw UsageError("--rect " + std::to_string(rect.left) + "," + std::to_string(rect.top) + "," +
                     std::to_string(rect.right) + "," + std::to_string(rect.bottom) + ": outside the " +
                     std::to_string(width) + " x " + std::to_string(height) + " image " + image);
  }
}

int run_command_line(int argc, char** argv) {
  install_interrupt_handler();
  // Catches an unknown verb before CLI11 does, to give a message of its own. Words starting with a
  // dash pass, so --help still works.
  if (argc > 1 && argv[1][0] != '-' &&
      std::none_of(std::begin(kVerbs), std::end(kVerbs), [&](const char* verb) { return std::strcmp(verb, argv[1]) == 0; })) {
    std::cerr << "plughost: error: unknown verb '" << argv[1] << "' (list, info, apply, batch, serve; see plughost --help)\n";
    return kExitUsage;
  }

  CLI::App app{"plughost: loads image-filter plug-ins, shows their panels and runs them on PNG and JPEG files.",
               "plughost"};
  app.require_subcommand(1);
  // The variables here are shared between verbs, which works because require_subcommand(1) admits
  // one verb per run.
  CommonOptions common;
  FilterOptions apply_options;  // one each: the options remember their own CLI11 objects
  FilterOptions batch_options;
  bool json = false;
  std::string plugin;
  std::string input;
  std::string output;
  std::string output_dir;
  std::string format;
  int jobs = 1;
  std::vector<std::string> inputs;

  CLI::App* list = app.add_subcommand("list", "List the plug-ins found: name, version.revision, identification");
  list->add_flag("--json", json, "One JSON document");
  add_common_options(list, common);

  CLI::App* info = app.add_subcommand("info", "Show a plug-in's identification and panel, with the names --set takes");
  info->add_option("PLUGIN", plugin, "Library name (ripple.plugin) or its short form (ripple)")->required();
  info->add_flag("--json", json, "One JSON document");
  add_common_options(info, common);

  CLI::App* apply = app.add_subcommand("apply", "Filter one image");
  apply->add_option("PLUGIN", plugin, "Library name (ripple.plugin) or its short form (ripple)")->required();
  apply->add_option("INPUT", input, "PNG or JPEG file")->required();
  apply->add_option("OUTPUT", output, "Output file; .png keeps alpha, .jpg/.jpeg drops it")->required();
  add_filter_options(apply, apply_options);
  add_common_options(apply, common);

  CLI::App* batch = app.add_subcommand("batch", "Filter many images with one instance of the plug-in");
  batch->add_option("PLUGIN", plugin, "Library name (ripple.plugin) or its short form (ripple)")->required();
  batch->add_option("--output-dir", output_dir, "Where the results go, each under its input's name")
      ->type_name("DIR")
      ->required();
  batch->add_option("--format", format, "Output format instead of each input's own")->check(CLI::IsMember({"png", "jpg"}));
  batch->add_option("--jobs", jobs, "Worker processes, each with its own instance")->check(CLI::Range(1, kMaxJobs));
  batch->add_option("INPUT", inputs, "PNG or JPEG files")->required();
  add_filter_options(batch, batch_options);
  add_common_options(batch, common);

  serve::ServeOptions serve_options;
  // Kept as text and parsed only after the verb is known, inside the try block that turns a
  // UsageError into the usage exit code.
  std::string serve_datestamp;
  CLI::App* serve = app.add_subcommand("serve", "Show plug-ins' panels in a web browser, with a live preview");
  serve->add_option("--port", serve_options.port, "Port on 127.0.0.1; 0 takes any free one (default " +
                                                      std::to_string(serve::kDefaultPort) + ")")
      ->type_name("N")
      ->check(CLI::Range(0, 65535));
  serve->add_option("--image", serve_options.image, "PNG or JPEG to start with (default: the bundled photograph)")
      ->type_name("FILE");
  serve->add_option("--max-upload", serve_options.max_upload_mib,
                    "Refuse uploaded files over MB mebibytes (default " + std::to_string(serve::kDefaultMaxUploadMiB) +
                        ")")
      ->type_name("MB")
      ->check(CLI::Range(size_t{1}, size_t{4096}));
  serve->add_option("--max-pixels", serve_options.max_pixels, "Refuse larger images before decoding (default 2^28)")
      ->type_name("N");
  serve->add_option("--preview-size", serve_options.preview_side,
                    "Longest side of the preview; larger images are scaled (default " +
                        std::to_string(serve::kDefaultPreviewSide) + ")")
      ->type_name("N")
      ->check(CLI::Range(16, 8192));
  serve->add_option("--datestamp", serve_datestamp, "What DateStamp returns, held while it serves (default: the time it starts)")
      ->type_name("D:M:T");
  add_common_options(serve, common);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // CLI11 reports --help as an exception with exit code 0; app.exit prints the help text. Real
    // mistakes get this program's own wording instead.
    if (error.get_exit_code() == 0) return app.exit(error);
    std::cerr << "plughost: error: " << error.what() << " (see plughost --help)\n";
    return kExitUsage;
  }

  int status = kExitUsage;
  try {
    if (list->parsed()) {
      status = run_list(common, json);
    } else if (info->parsed()) {
      status = run_info(common, plugin, json);
    } else if (apply->parsed()) {
      status = run_apply(common, apply_options, plugin, input, output);
    } else if (batch->parsed()) {
      status = run_batch(common, batch_options, plugin, output_dir, format, jobs, inputs);
    } else if (serve->parsed()) {
      serve_options.plugin_dirs = common.plugin_dirs;
      serve_options.verbose = common.verbose;
      if (!serve_datestamp.empty()) serve_options.clock = parse_datestamp(serve_datestamp);
      status = serve::run_serve(serve_options);
    }
  } catch (const UsageError& error) {
    // Also reached by mistakes that show up late, such as a rectangle outside the loaded image;
    // they still count as wrong usage.
    std::cerr << "plughost: error: " << error.what() << "\n";
    return kExitUsage;
  } catch (const std::exception& error) {
    std::cerr << "plughost: error: " << error.what() << "\n";
    return kExitFailed;
  }
  // Results that could not be written (a full disk, a closed pipe) are a
  // failure, never a silent success.
  std::cout.flush();
  // Both cout and stdio are used for results, so both are tested. The flush brings out an error
  // hidden by buffering, and ferror one from an earlier write.
  if (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::cerr << "plughost: error: standard output: cannot write (" << std::strerror(errno) << ")\n";
    // Replaces only a success; a code that already tells of a failure or an interrupt is kept.
    return status == kExitDone ? kExitFailed : status;
  }
  return status;
}

}  // namespace plughost
