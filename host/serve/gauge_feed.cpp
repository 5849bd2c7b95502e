#include "host/serve/gauge_feed.h"

#include "platform/mui.h"

namespace plughost::serve {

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
  ++state_.seq;
  recent_.push_back(state_);
  if (recent_.size() > kKept) recent_.pop_front();
  changed_.notify_all();
}

GaugeState GaugeFeed::latest() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

std::vector<GaugeState> GaugeFeed::wait_after(int64_t seq, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return closed_ || state_.seq > seq; });
  std::vector<GaugeState> out;
  if (closed_) return out;
  for (const GaugeState& state : recent_) {
    if (state.seq > seq) out.push_back(state);
  }
  return out;
}

void GaugeFeed::close() {
  const std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

bool GaugeFeed::closed() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

}  // namespace plughost::serve
