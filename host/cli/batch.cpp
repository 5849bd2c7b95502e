// plughost batch: many images through one instance of a plug-in, on one or
// more worker processes, one result line per file and a closing tally.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include <CLI/CLI.hpp>

#include "host/cli/verbs.h"
#include "host/errors.h"
#include "host/interrupt.h"
#include "host/worker/worker.h"
#include "host/write_all.h"

namespace plughost::cli {

namespace {

namespace fs = std::filesystem;

constexpr int kMaxJobs = 256;
// The words of a worker's result lines.
constexpr std::string_view kOk = "ok";
constexpr std::string_view kFail = "FAIL ";

struct BatchFile {
  std::string input;
  std::string output;
  std::string failure;  // known before the run: no output name
};

std::vector<BatchFile> plan_batch(const std::vector<std::string>& inputs, const std::string& dir,
                                  const std::string& format) {
  std::vector<BatchFile> files;
  std::map<std::string, std::string> claimed;
  for (const std::string& input : inputs) {
    BatchFile file{input, {}, {}};
    const fs::path path(input);
    std::string extension = format.empty() ? path.extension().string() : "." + format;
    if (!writable_extension("x" + extension)) {
      file.failure = "no output format for this name (use --format png|jpg)";
    } else {
      file.output = (fs::path(dir) / path.stem()).string() + extension;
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
    throw;
  } catch (const std::exception& error) {
    if (bar != nullptr) bar->clear();
    std::string reason = error.what();
    const std::string prefix = file.input + ": ";
    if (reason.compare(0, prefix.size(), prefix) == 0) reason.erase(0, prefix.size());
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
  std::fflush(stdout);
}

// A worker: every jobs-th file from its first, one result line each
// ("INDEX ok" or "INDEX FAIL REASON") on its pipe.
[[noreturn]] void run_worker(Session& session, ProgressBar* bar, const Job& job, const std::vector<BatchFile>& files,
                             size_t first, size_t step, int fd, uint64_t max_pixels, Trace* trace) {
  int status = kExitDone;
  try {
    for (size_t i = first; i < files.size(); i += step) {
      const std::string failure = batch_one(session, bar, job, files[i], max_pixels);
      write_all(fd, std::to_string(i) + " " + (failure.empty() ? std::string(kOk) : std::string(kFail) + failure) + "\n");
    }
  } catch (const WriteCancelled&) {
    status = kExitInterrupted;
  }
  if (trace != nullptr) trace->flush_debug();
  std::fflush(nullptr);
  _exit(status);
}

// Runs the files over worker processes; results are printed in the order of
// the files. A worker that dies fails the file it was on, in one line saying
// how, and a new worker takes the rest of its files.
std::vector<std::string> run_workers(Session& session, ProgressBar* bar, const Job& job,
                                     const std::vector<BatchFile>& files, int jobs, uint64_t max_pixels,
                                     Trace* trace) {
  std::fflush(nullptr);
  struct Worker {
    pid_t pid;
    int fd;
    std::string pending;
    size_t next;  // the file it reports next
  };
  const size_t step = static_cast<size_t>(jobs);
  std::vector<Worker> workers;
  auto spawn = [&](size_t first) {
    int ends[2];
    if (pipe(ends) != 0) throw WorkError(std::string("cannot start a worker (") + std::strerror(errno) + ")");
    const pid_t pid = worker::fork_worker();
    if (pid == 0) {
      become_worker();
      close(ends[0]);
      for (const Worker& other : workers) {
        if (other.fd >= 0) close(other.fd);
      }
      run_worker(session, bar, job, files, first, step, ends[1], max_pixels, trace);
    }
    add_worker(pid);
    close(ends[1]);
    return Worker{pid, ends[0], {}, first};
  };
  for (size_t k = 0; k < step; ++k) workers.push_back(spawn(k));

  std::vector<std::optional<std::string>> results(files.size());
  size_t next = 0;
  auto print_ready = [&] {
    for (; next < files.size() && results[next]; ++next) print_result(files[next], *results[next]);
  };
  bool interrupted_worker = false;
  // A worker whose pipe has closed: how it ended, and who takes its files.
  auto ended = [&](Worker& worker) {
    close(worker.fd);
    worker.fd = -1;
    int status = 0;
    while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string death = worker::death_report(library_file_name(session.name()), worker.pid, status);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kExitInterrupted) interrupted_worker = true;
    if (worker.next >= files.size() || interrupted_worker || interrupted()) {
      for (size_t i = worker.next; i < files.size(); i += step) results[i] = results[i].value_or(death);
      return;
    }
    if (bar != nullptr) bar->clear();
    results[worker.next] = death;
    if (worker.next + step < files.size()) worker = spawn(worker.next + step);
  };
  for (;;) {
    std::vector<pollfd> polls;
    for (const Worker& worker : workers) {
      if (worker.fd >= 0) polls.push_back({worker.fd, POLLIN, 0});
    }
    if (polls.empty()) break;
    if (poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (Worker& worker : workers) {
      if (worker.fd < 0) continue;
      const auto ready = std::find_if(polls.begin(), polls.end(), [&](const pollfd& p) { return p.fd == worker.fd; });
      if (ready == polls.end() || ready->revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(worker.fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ended(worker);
        print_ready();
        continue;
      }
      worker.pending.append(buffer, static_cast<size_t>(got));
      for (size_t end; (end = worker.pending.find('\n')) != std::string::npos;) {
        const std::string line = worker.pending.substr(0, end);
        worker.pending.erase(0, end + 1);
        const size_t space = line.find(' ');
        int64_t index = -1;
        if (space == std::string::npos || !parse_int(std::string_view(line).substr(0, space), &index) ||
            index < 0 || static_cast<size_t>(index) >= files.size()) {
          continue;
        }
        const std::string_view rest = std::string_view(line).substr(space + 1);
        results[static_cast<size_t>(index)] = std::string(rest.substr(rest == kOk ? rest.size() : kFail.size()));
        worker.next = static_cast<size_t>(index) + step;
      }
      print_ready();
    }
  }
  forget_workers();
  if (interrupted_worker || interrupted()) throw WriteCancelled("interrupted");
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
  if (!fs::is_directory(output_dir)) {
    throw WorkError(output_dir + ": cannot make the output directory" +
                    (error ? " (" + error.message() + ")" : std::string()));
  }
  const std::vector<BatchFile> files = plan_batch(inputs, output_dir, format);
  jobs = std::clamp(jobs, 1, std::min<int>(kMaxJobs, static_cast<int>(files.size())));
  Prepared prepared = prepare(plugin, common, options, job, jobs == 1);

  // Every file is filtered in a worker process, so that a plug-in that
  // crashes on one costs that file alone.
  std::vector<std::string> failures;
  try {
    failures = run_workers(*prepared.session, jobs == 1 ? prepared.bar.get() : nullptr, job, files, jobs,
                           options.max_pixels, prepared.trace.get());
  } catch (const WriteCancelled&) {
    say_interrupted();
    return kExitInterrupted;
  }
  const size_t failed = static_cast<size_t>(std::count_if(failures.begin(), failures.end(), [](const auto& f) {
    return !f.empty();
  }));
  std::printf("%zu passed, %zu failed\n", failures.size() - failed, failed);
  prepared.session.reset();
  report_platform();
  report_leaks(common.verbose);
  check_trace(prepared.trace.get());
  return failed > 0 ? kExitFailed : kExitDone;
}

}  // namespace

Verb add_batch_verb(CLI::App& app, CommonOptions& common) {
  struct Options {
    FilterOptions filter;
    std::string plugin;
    std::string output_dir;
    std::string format;
    int jobs = 1;
    std::vector<std::string> inputs;
  };
  auto options = std::make_shared<Options>();
  CLI::App* batch = app.add_subcommand("batch", "Filter many images with one instance of the plug-in");
  batch->add_option("PLUGIN", options->plugin, "Library name (ripple.plugin) or its short form (ripple)")->required();
  batch->add_option("--output-dir", options->output_dir, "Where the results go, each under its input's name")
      ->type_name("DIR")
      ->required();
  batch->add_option("--format", options->format, "Output format instead of each input's own")
      ->check(CLI::IsMember({"png", "jpg"}));
  batch->add_option("--jobs", options->jobs, "Worker processes, each with its own instance")
      ->check(CLI::Range(1, kMaxJobs));
  batch->add_option("INPUT", options->inputs, "PNG or JPEG files")->required();
  add_filter_options(batch, options->filter);
  add_common_options(batch, common);
  // The plug-in is opened in a worker process, and each file runs in one.
  return {batch, [&common, options] {
            return worker::run_contained(library_file_name(options->plugin), [&] {
              return run_batch(common, options->filter, options->plugin, options->output_dir, options->format,
                               options->jobs, options->inputs);
            });
          }};
}

}  // namespace plughost::cli
