// The web host's state and everything a page can ask of it, without HTTP:
// the plug-ins found, the one opened with its panel, the image and its
// preview, runs of PluginProcess, and the command line that repeats them.
//
// No plug-in code runs in the server's process: the open plug-in lives in a
// worker process (host/worker), and each plug-in of the list is described in
// one of its own, so a damaged or crashing plug-in costs a worker and the
// request's answer, never the server. Requests to the worker are made under
// the studio's one lock; the gauge's sets go to the feed, which has a lock of
// its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/image_io.h"
#include "host/serve/gauge_feed.h"
#include "host/serve/picture.h"
#include "host/session.h"
#include "host/worker/worker.h"
#include "platform/dos.h"

namespace plughost::serve {

using Json = nlohmann::ordered_json;

// A request refused, with the HTTP status that says why.
class StudioError : public std::runtime_error {
 public:
  StudioError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

struct StudioConfig {
  std::vector<std::string> plugin_dirs;  // the whole search path, in order
  uint64_t max_pixels = kDefaultMaxPixels;
  int32_t preview_side = 640;  // longest side of the preview
  struct DateStamp clock {};   // what DateStamp answers while the studio runs
  bool verbose = false;        // the plug-ins' debug output to stderr too
};

// What the host adds to a PluginProcess call.
struct RunSettings {
  std::optional<PixelRect> rect;    // in full-image pixels; none: the whole image
  std::optional<std::string> args;  // the argument string (sample)
  std::optional<LONG> flag;         // the flag (resize)
};

struct Picture {
  std::string png;
  std::string file_name;  // for a download
};

class Studio {
 public:
  // Call while the process has one thread: the studio's worker processes are
  // forked from a spawner it starts here.
  explicit Studio(StudioConfig config);
  ~Studio();
  Studio(const Studio&) = delete;
  Studio& operator=(const Studio&) = delete;

  // The image to work on; `name` names it on the page and in the command line.
  void set_image(Raster image, const std::string& name);
  // An uploaded file, decoded with the pixel limit (422 when it cannot be).
  Json upload(const std::string& file_name, std::string_view bytes);

  Json plugins();
  Json state();
  // Opens a plug-in of the list by its file or library name and builds its panel.
  Json open(const std::string& plugin);
  // A user's action on a gadget ("slot:N" or its name): a slider value, an
  // entry's index or text, on/off, or text typed (Return pressed when
  // `confirm`). The answer tells whether the panel notified the host.
  Json act(const std::string& gadget, const std::string& value, bool confirm);
  // The panel built anew with its initial values.
  Json reset();
  // PluginProcess on a fresh copy of the preview (scaled for a large image)
  // or, for `full`, of the image itself.
  Json run(bool full, const RunSettings& settings);
  // The `plughost apply` line that gives the full result from a terminal.
  Json command(const RunSettings& settings);
  // "before" (the preview's source), "after" (the last run), "result" (the
  // last full run).
  std::optional<Picture> picture(std::string_view which);

  GaugeFeed& feed() { return feed_; }
  // What the platform reported (misuse, leaks) since the studio began; each
  // line is also written to stderr when it happens.
  std::vector<std::string> warnings();

 private:
  struct Listed {
    std::pair<int64_t, int64_t> stamp{-1, -1};  // modification time, size
    Json entry;
  };
  // One user action as `--set` repeats it.
  struct Step {
    std::string name;
    std::string value;
  };

  Json state_locked();
  Json describe(const PluginFile& file);
  void open_path(const std::string& path);
  void close_plugin();
  // One request to the open plug-in's worker; a worker that died closes the
  // plug-in, and every failure becomes the page's status.
  worker::Answer ask(const Json& request, const worker::SharedImage* image = nullptr);
  PixelRect checked_rect(const RunSettings& settings) const;
  ProcessArgs checked_args(const RunSettings& settings) const;
  std::string output_name() const;
  void report_platform(const Json& lines);

  StudioConfig config_;
  std::mutex mutex_;
  GaugeFeed feed_;

  Raster image_;
  Raster preview_;
  std::string image_name_;
  std::string before_png_;
  int64_t image_revision_ = 0;

  Raster after_;
  std::string after_png_;
  bool after_full_ = false;
  int64_t after_revision_ = 0;
  std::string result_png_;

  std::unique_ptr<worker::Spawner> spawner_;  // forked while the host has one thread
  std::unique_ptr<worker::Worker> worker_;    // the open plug-in's, when one is open
  Json plugin_;                               // the open plug-in as the page sees it
  VectorForms forms_;
  std::string session_path_;
  std::string session_file_;
  std::vector<Step> steps_;
  std::string debug_;
  std::vector<std::string> warnings_;
  std::map<std::string, Listed> listed_;
};

// Quotes a word for a POSIX shell when it needs it.
std::string shell_word(const std::string& word);

}  // namespace plughost::serve
