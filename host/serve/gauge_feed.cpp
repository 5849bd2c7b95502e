#include "host/serve/gauge_feed.h"

#include "platform/mui.h"

namespace plughost::serve {

namespace {

struct Bell {
  std::mutex mutex;
  std::condition_variable rung;
  int64_t seq = 0;
};

Bell& bell() {
  static Bell instance;
  return instance;
}

void ring() {
  Bell& b = bell();
  const std::lock_guard<std::mutex> lock(b.mutex);
  ++b.seq;
  b.rung.notify_all();
}

}  // namespace

int64_t feed_bell() {
  Bell& b = bell();
  const std::lock_guard<std::mutex> lock(b.mutex);
  return b.seq;
}

int64_t wait_for_bell(int64_t seen, std::chrono::milliseconds timeout) {
  Bell& b = bell();
  std::unique_lock<std::mutex> lock(b.mutex);
  b.rung.wait_for(lock, timeout, [&] { return b.seq > seen; });
  return b.seq;
}

nlohmann::ordered_json to_json(const GaugeState& state) {
  return {{"seq", state.seq},
          {"current", state.current},
          {"text", state.text},
          {"running", state.running},
          {"run", state.run}};
}

void GaugeFeed::set(Tag attribute, IPTR value) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (attribute == MUIA_Gauge_Current) {
    state_.current = static_cast<int32_t>(static_cast<uint32_t>(value));
  } else if (attribute == MUIA_Gauge_InfoText) {
    // The text is the plug-in's constant: copied now, while it is surely there.
    const char* text = reinterpret_cast<const char*>(value);
    state_.text = text != nullptr ? text : "";
  } else {
    return;
  }
  publish_locked();
}

void GaugeFeed::begin_run(const std::string& run) {
  const std::lock_guard<std::mutex> lock(mutex_);
  state_.running = true;
  state_.run = run;
  publish_locked();
}

void GaugeFeed::end_run() {
  const std::lock_guard<std::mutex> lock(mutex_);
  state_.running = false;
  publish_locked();
}

void GaugeFeed::restart() {
  const std::lock_guard<std::mutex> lock(mutex_);
  state_.current = 0;
  state_.text.clear();
  state_.running = false;
  publish_locked();
}

void GaugeFeed::publish_locked() {
  state_.seq = seq_ + 1;
  push_locked({state_.seq, "gauge", to_json(state_)});
  ring();  // the bell's lock is taken after the feed's, never before
}

void GaugeFeed::post(const std::string& name, nlohmann::ordered_json data) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    push_locked({seq_ + 1, name, std::move(data)});
    ring();
  }
}

void GaugeFeed::push_locked(FeedEvent event) {
  seq_ = event.seq;
  recent_.push_back(std::move(event));
  if (recent_.size() > kKept) recent_.pop_front();
  changed_.notify_all();
}

int64_t GaugeFeed::seq() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return seq_;
}

GaugeState GaugeFeed::latest() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

std::vector<FeedEvent> GaugeFeed::wait_after(int64_t seq, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return closed_ || seq_ > seq; });
  std::vector<FeedEvent> out;
  if (closed_) return out;
  for (const FeedEvent& event : recent_) {
    if (event.seq > seq) out.push_back(event);
  }
  return out;
}

void GaugeFeed::close() {
  const std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  changed_.notify_all();
  ring();
}

bool GaugeFeed::closed() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

}  // namespace plughost::serve
