// The gauge as the web page sees it: every set a plug-in makes on the host's
// gauge becomes a numbered state, kept for the pages that listen (server-sent
// events). It has a lock of its own, never the platform's, so the states of a
// filter that is still running reach the pages while it runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/types.h"

namespace plughost::serve {

struct GaugeState {
  int64_t seq = 0;       // grows with every state
  int32_t current = 0;   // MUIA_Gauge_Current
  std::string text;      // MUIA_Gauge_InfoText
  bool running = false;  // a PluginProcess is under way
  std::string run;       // "preview" or "apply": the last run
};

nlohmann::ordered_json to_json(const GaugeState& state);

class GaugeFeed {
 public:
  // A set on the gauge, as the plug-in made it (called on the plug-in's thread).
  void set(Tag attribute, IPTR value);
  void begin_run(const std::string& run);
  void end_run();
  // A new gauge: value 0, no text.
  void restart();

  GaugeState latest() const;
  // The states after `seq`, oldest first; waits up to `timeout` for one.
  // Returns nothing on a timeout or once the feed is closed. A listener that
  // fell far behind gets the newest states only.
  std::vector<GaugeState> wait_after(int64_t seq, std::chrono::milliseconds timeout);
  // Wakes every listener for good (the server is stopping).
  void close();
  bool closed() const;

 private:
  void publish_locked();

  static constexpr size_t kKept = 256;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  GaugeState state_;
  std::deque<GaugeState> recent_;
  bool closed_ = false;
};

}  // namespace plughost::serve
