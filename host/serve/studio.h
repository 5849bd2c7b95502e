// One session of the web host and everything its page can ask of it, without
// HTTP: the plug-ins found, the one opened with its panel, the image and its
// history, runs of PluginProcess, and the command line that repeats them.
// The sessions of one server share a Workshop: the worker spawner, the list
// of plug-ins and the warnings.
//
// No plug-in code runs in the server's process: the open plug-in lives in the
// session's own worker process (host/worker), and each plug-in of the list is
// described in one of its own, so a damaged or crashing plug-in costs a worker
// and the request's answer, never the server. A session's runs are made on
// its own thread: the request that asks for one is answered at once, the run
// reports its phases to the session's feed, and it can be cancelled (its
// worker is killed, and rebuilt at the next call by replaying the session's
// own user actions). Requests to the worker are made under the session's
// worker lock; reads take only the short lock of its state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/engine/image_io.h"
#include "host/serve/gauge_feed.h"
#include "host/engine/run_record.h"
#include "host/serve/memory_budget.h"
#include "host/serve/raster.h"
#include "host/serve/settings_store.h"
#include "host/engine/plugin_instance.h"
#include "host/engine/worker.h"
#include "platform/dos.h"

namespace plughost::serve {

using Json = nlohmann::ordered_json;

// A request refused, with the HTTP status that says why (host/engine/errors.h).
using plughost::StudioError;

struct StudioConfig {
  std::vector<std::string> plugin_dirs;  // the whole search path, in order
  uint64_t max_pixels = kDefaultMaxPixels;
  int32_t preview_side = 640;  // longest side of the preview
  struct DateStamp clock {};   // what DateStamp answers (a session's own, see TabSetup)
  bool verbose = false;        // the plug-ins' debug output to stderr too
  std::string program;         // the plughost the copied command names; empty: this program
  std::string config_dir;      // presets and remembered values; empty: the user's config folder
};

// What the host adds to a PluginProcess call.
struct RunSettings {
  std::optional<PixelRect> rect;    // in full-image pixels; none: the whole image
  std::optional<std::string> args;  // the argument string (sample)
  std::optional<LONG> flag;         // the flag (resize)
};

struct EncodedImage {
  std::string png;
  std::string file_name;  // for a download
};

enum class RunKind { Preview, Apply };

struct HistoryImage;

// What every session of a server shares. Make it while the process has one
// thread: the workers are forked from a spawner it starts here.
class Workshop {
 public:
  explicit Workshop(StudioConfig config);
  ~Workshop();
  Workshop(const Workshop&) = delete;
  Workshop& operator=(const Workshop&) = delete;

  const StudioConfig& config() const { return config_; }
  worker::Spawner& spawner() { return *spawner_; }
  // The plug-ins of the search path, each described in a worker of its own
  // (again when its file changed).
  Json plugins();
  // Lines the platform reported (misuse, leaks); each is also written to stderr.
  void report(const Json& lines);
  std::vector<std::string> warnings();
  // Presets and remembered values; null when there is no config folder (why: store_problem()).
  SettingsStore* store() { return store_.get(); }
  const std::string& store_problem() const { return store_problem_; }
  // Remembered values are kept at once and written by the workshop's own
  // thread (a write waits for the disk; an action need not), the last of
  // each plug-in's only; all are written before the workshop ends.
  void remember(RunStep step);
  void forget(const std::string& library);
  std::optional<RunStep> remembered(const std::string& library, std::string& problem);

 private:
  struct Listed {
    std::pair<int64_t, int64_t> stamp{-1, -1};  // modification time, size
    Json entry;
  };
  Json describe(const PluginFile& file);

  StudioConfig config_;
  std::unique_ptr<worker::Spawner> spawner_;
  std::mutex mutex_;
  std::map<std::string, Listed> listed_;
  std::vector<std::string> warnings_;
  void write_remembered();

  std::unique_ptr<SettingsStore> store_;
  std::string store_problem_;
  std::mutex writes_mutex_;
  std::condition_variable wanted_;
  struct Unwritten {
    uint64_t generation = 0;
    std::optional<RunStep> values;  // none: forget them
  };
  std::map<std::string, Unwritten> unwritten_;  // by library
  uint64_t generation_ = 0;
  bool closing_ = false;
  std::thread writer_;
};

// What one session starts with beside the workshop.
struct TabSetup {
  struct DateStamp clock {};  // held for every run and command of the session
  std::string upload_dir;     // where an upload is saved for the command line; empty: not saved
};

class Studio {
 public:
  // A studio of its own (one session, a workshop of its own): call while the
  // process has one thread.
  explicit Studio(StudioConfig config);
  Studio(Workshop& workshop, TabSetup setup);
  ~Studio();
  Studio(const Studio&) = delete;
  Studio& operator=(const Studio&) = delete;

  // The original image; `name` names it on the page, `path` (absolute) is
  // the file the command line reads (empty: `name`).
  void set_image(Raster image, const std::string& name, const std::string& path = {});
  // The same image shared with other sessions (the server's first image).
  void set_original(std::shared_ptr<const HistoryImage> frame, const std::string& name, const std::string& path);
  // An uploaded file, decoded with the pixel limit (422 when it cannot be).
  Json upload(const std::string& file_name, std::string_view bytes);

  Json plugins();
  Json state();
  // Opens a plug-in of the list by its file or library name and builds its
  // panel, with its remembered values replayed when they all fit ("restored";
  // else "skipped" says why).
  Json open(const std::string& plugin);
  // A user's action on a gadget ("slot:N" or its name): a slider value, an
  // entry's index or text, on/off, or text typed (Return pressed when
  // `confirm`). The answer tells whether the panel notified the host.
  Json act(const std::string& gadget, const std::string& value, bool confirm);
  // The panel built anew with its initial values (the remembered ones forgotten).
  Json reset();

  // Named presets (run records of one step) in the settings store.
  Json presets();
  Json save_preset(const std::string& name, const RunSettings& settings);
  // Opens the preset's plug-in with its settings, all of them or none.
  Json load_preset(const std::string& name);
  Json rename_preset(const std::string& name, const std::string& to);
  Json delete_preset(const std::string& name);

  // Asks for a run; answered at once with its number. A preview supersedes
  // the preview in flight; an Apply is refused (409) while one runs or waits.
  int64_t start_run(RunKind kind, const RunSettings& settings);
  // Cancels the run in flight and those waiting; false when there was none.
  bool cancel();
  // A run made to its end: its state, or the StudioError it failed with.
  Json run(bool full, const RunSettings& settings);
  bool busy();

  Json undo();
  Json redo();
  Json revert();

  // The `plughost apply` pipeline that gives from a terminal the steps in
  // effect and, when `current`, the open plug-in's with `settings`.
  Json command(const RunSettings& settings, bool current = true);
  // "before" (the current image of the history), "before-scaled", "after"
  // (the last preview picture), "result" (the exact result of the current
  // values; StudioError 409 when it is out of date).
  std::optional<EncodedImage> picture(std::string_view which);

  GaugeFeed& feed() { return feed_; }
  std::vector<std::string> warnings();

  // The session ends: runs cancelled, the worker stopped, memory given back.
  void end(const std::string& notice);
  bool ended();
  std::string end_notice();
  // Pages listening to the feed come and go; `since` tells since when none
  // has (when one has ever listened).
  void listening(int change);
  int listeners();
  std::optional<std::chrono::steady_clock::time_point> unheard_since();

  struct Job;

 private:
  // One user action as the page made it (for the replay) and as `--set`
  // repeats it.
  struct Step {
    std::string gadget;
    std::string value;
    bool confirm = true;
    std::string name;  // the --set name and value
    std::string set_value;
  };
  struct Shown;
  struct Applied;

  void serve_runs();
  void perform(const std::shared_ptr<Job>& job);
  void publish(const Job& job, bool quick, const std::string& phase, Json more = Json::object());
  void cancel_locked(bool apply_too);
  void cancel_all();
  std::shared_ptr<const HistoryImage> frame_locked() const;
  void frame_changed_locked();

  Json state_locked();
  void ensure_plugin();
  void stop_worker();
  Json open_in_worker(const std::vector<Step>& steps, bool all_or_nothing = false);
  Json open_with(const std::string& plugin, const std::vector<StepSetting>& settings);
  PluginFile find_plugin(const std::string& plugin) const;
  SettingsStore& settings_store();
  void close_plugin_locked();
  // One request to the open plug-in's worker (under the worker lock); a
  // worker that died closes the plug-in, one cancelled is rebuilt at the next
  // call, and every failure becomes the page's status.
  worker::Answer ask(const Json& request, const worker::SharedImage* image = nullptr);
  PixelRect checked_rect(const RunSettings& settings, const HistoryImage& frame) const;
  ProcessArgs checked_args(const RunSettings& settings) const;
  std::string output_name(const std::string& plugin_file) const;
  Raster filter(Job& job, const Raster& source);
  bool out_of_date_locked() const;
  bool plugin_open_locked() const;
  bool result_ready_locked() const;
  RunStep current_step(const RunSettings& settings) const;
  void on_worker_event(const Json& event);

  std::unique_ptr<Workshop> own_workshop_;
  Workshop& workshop_;
  const StudioConfig& config_;
  TabSetup setup_;

  std::mutex worker_mutex_;  // taken before mutex_ when both are
  std::mutex mutex_;
  std::condition_variable runs_changed_;
  GaugeFeed feed_;

  // The image and its history.
  std::shared_ptr<const HistoryImage> original_;
  std::string image_name_;
  std::string image_path_;
  std::vector<std::shared_ptr<const Applied>> history_;
  size_t position_ = 0;
  int64_t frame_revision_ = 0;
  int64_t uploads_ = 0;

  // The last preview picture, and what it was made of.
  std::shared_ptr<const Shown> after_;
  int64_t after_revision_ = 0;

  // Runs.
  std::thread runner_;
  bool stopping_ = false;
  int64_t next_run_ = 0;
  std::shared_ptr<Job> running_;
  std::shared_ptr<Job> pending_preview_;
  std::shared_ptr<Job> pending_apply_;
  int64_t finished_run_ = 0;
  std::map<int64_t, std::exception_ptr> failures_;  // of the last runs: what they failed with

  // The open plug-in.
  std::unique_ptr<worker::Worker> worker_;
  bool worker_ready_ = false;  // the plug-in is open in the worker's process
  Json plugin_;                // the open plug-in as the page sees it
  VectorForms forms_;
  std::string plugin_path_;
  std::string plugin_file_;
  std::vector<Step> steps_;
  int64_t values_revision_ = 0;
  bool consumed_ = false;  // the last Apply spent the current values: no current step
  std::string debug_;
  std::vector<std::string> warnings_;

  bool ended_ = false;
  std::string end_notice_;
  int listeners_ = 0;
  bool heard_ = false;
  std::chrono::steady_clock::time_point unheard_since_{};
};

// One image of a session's history with what the page is shown of it: the
// full image and its PNG, and the scaled copy a quick preview runs on (none
// when the image fits the preview side).
struct HistoryImage {
  Raster image;
  Raster scaled;
  std::string png;
  std::string scaled_png;
  Charge charge;  // the PNGs' bytes; the rasters count through their allocator

  const Raster& preview() const { return scaled.empty() ? image : scaled; }
  const std::string& preview_png() const { return scaled.empty() ? png : scaled_png; }
};

// A frame of `image`: scaled when it is larger than `side`, and encoded
// (`png` when it is given already).
std::shared_ptr<const HistoryImage> make_history_image(Raster image, int32_t side, std::string png = {});

// The clock `seconds` after `stamp`.
struct DateStamp clock_after(const struct DateStamp& stamp, int64_t seconds);
std::string datestamp_text(const struct DateStamp& stamp);

// Writes a new file only its owner may read (0600), never through a link;
// WorkError naming it ("cannot save " + what + path) when it cannot be
// written whole.
void write_private_file(const std::string& path, std::string_view bytes, const std::string& what);

// Quotes a word for a POSIX shell when it needs it.
std::string shell_word(const std::string& word);

}  // namespace plughost::serve
