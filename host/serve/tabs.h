// Tabs, the table of the web host's sessions: one per browser tab, each a
// Studio of its own behind an unguessable id. The table is bounded (the least
// recently used idle session makes room for a new one), idle sessions expire,
// and a page that comes back with an ended id is told why it starts afresh.
// All the sessions share one Workshop (the worker spawner and the plug-in
// list) and one private folder for the uploads the copied command line reads.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/serve/defaults.h"
#include "host/serve/studio.h"

namespace plughost::serve {

struct TabsConfig {
  StudioConfig studio;
  std::chrono::seconds idle = std::chrono::minutes(kDefaultSessionIdleMinutes);  // a session unused this long ends
  size_t max_sessions = kDefaultMaxSessions;
  bool fixed_clock = false;  // studio.clock for every session; else each session's own start
  // When a session's run goes on with no page listening to it any more (its
  // tab closed), it is cancelled after this long.
  std::chrono::milliseconds abandoned{3000};
};

// A session id: 128 random bits in hex. Throws WorkError when the system
// gives no random numbers.
std::string random_session();
// Compares secrets in a time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

class Tabs {
 public:
  // Call while the process has one thread (the workshop forks its spawner).
  explicit Tabs(TabsConfig config);
  ~Tabs();
  Tabs(const Tabs&) = delete;
  Tabs& operator=(const Tabs&) = delete;

  // The image every new session starts with; `path`, when given, is the
  // file the command line reads (else the image is saved in the private
  // folder as `name`).
  void set_image(Raster image, const std::string& name, const std::string& path = {});

  struct Opened {
    std::shared_ptr<Studio> studio;
    std::string id;
    bool resumed = false;
    std::optional<std::string> notice;
  };
  // The session `resume` names when it lives, else a new one (StudioError
  // 503 when the table is full of sessions in use).
  Opened open(const std::optional<std::string>& resume);
  // A new session of a chosen id (a fuzz target's, whose inputs name it).
  std::shared_ptr<Studio> open_as(const std::string& id);
  // The live session of `id`, marked used now; null when there is none.
  std::shared_ptr<Studio> find(std::string_view id);
  // Ends what expired, and cancels runs no page waits for (called now and then).
  void tick();
  // Ends every session.
  void close_all();

  size_t size();
  Workshop& workshop() { return workshop_; }
  const std::string& folder() const { return folder_; }

 private:
  struct Entry {
    std::shared_ptr<Studio> studio;
    std::chrono::steady_clock::time_point used;
  };
  // Sessions taken out of the table, to be ended outside its lock, and why.
  using Ending = std::vector<std::pair<std::shared_ptr<Studio>, std::string>>;
  Ending take_expired_locked(std::chrono::steady_clock::time_point now);
  void forget_locked(std::string id, const std::string& notice);
  // The live session of `id`, marked used at `now`, or live_.end().
  std::map<std::string, Entry>::iterator find_locked(std::string_view id, std::chrono::steady_clock::time_point now);

  TabsConfig config_;
  Workshop workshop_;
  std::string folder_;  // private (0700), removed at the end
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

  std::mutex mutex_;
  std::map<std::string, Entry> live_;
  std::map<std::string, std::string> ended_;  // id: why it ended
  std::deque<std::string> ended_order_;
  std::shared_ptr<const HistoryImage> image_;
  std::string image_name_;
  std::string image_path_;
  int64_t made_ = 0;
};

}  // namespace plughost::serve
