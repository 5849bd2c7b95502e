// What one session's page hears as it happens: every set a plug-in makes on
// the host's gauge becomes a numbered state, and the phases of runs and the
// end of the session are numbered events among them, kept for the pages that
// listen (server-sent events). It has a lock of its own, never the
// platform's, so the states of a filter that is still running reach the
// pages while it runs. Every feed of the process rings one bell, so that a
// server with many sessions waits for all of them at once.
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

// One numbered thing a page hears: "gauge" (its data the state), "run" or
// "session".
struct FeedEvent {
  int64_t seq = 0;
  std::string name;
  nlohmann::ordered_json data;
};

// Rung by every feed of the process when it publishes.
int64_t feed_bell();
// Waits up to `timeout` for a ring after `seen`; returns the latest.
int64_t wait_for_bell(int64_t seen, std::chrono::milliseconds timeout);

class GaugeFeed {
 public:
  // A set on the gauge, as the plug-in made it (called on the plug-in's thread).
  void set(Tag attribute, IPTR value);
  void begin_run(const std::string& run);
  void end_run();
  // A new gauge: value 0, no text.
  void restart();
  // An event other than the gauge's.
  void post(const std::string& name, nlohmann::ordered_json data);

  GaugeState latest() const;
  int64_t seq() const;
  // The events after `seq`, oldest first; waits up to `timeout` for one.
  // Returns nothing on a timeout or once the feed is closed. A listener that
  // fell far behind gets the newest events only.
  std::vector<FeedEvent> wait_after(int64_t seq, std::chrono::milliseconds timeout);
  // Wakes every listener for good (the server is stopping).
  void close();
  bool closed() const;

 private:
  void publish_locked();
  void push_locked(FeedEvent event);

  static constexpr size_t kKept = 256;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  GaugeState state_;
  int64_t seq_ = 0;
  std::deque<FeedEvent> recent_;
  bool closed_ = false;
};

}  // namespace plughost::serve
