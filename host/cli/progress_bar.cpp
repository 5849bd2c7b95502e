#include "host/cli/progress_bar.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "host/engine/write_all.h"
#include "platform/mui.h"

namespace plughost {

namespace {

// Below 100 ms, so that work reporting steadily moves the bar at least that
// often.
constexpr auto kRedrawInterval = std::chrono::milliseconds(80);
// A step this large is always shown, however soon it comes: fast work still
// shows its steps (a plug-in reports in steps of at least 10).
constexpr int kStepPercent = 10;

}  // namespace

std::string progress_line(int percent, std::string_view label, std::string_view text, int width) {
  percent = std::clamp(percent, 0, 100);
  const int filled = percent * width / 100;
  std::string line = "[";
  line.append(static_cast<size_t>(filled), '#');
  line.append(static_cast<size_t>(width - filled), '-');
  line += "] ";
  const std::string number = std::to_string(percent);
  line.append(3 - std::min<size_t>(3, number.size()), ' ');
  line += number + " %";
  if (!label.empty()) {
    line += " ";
    line += label;
  }
  if (!text.empty()) {
    line += label.empty() ? " " : ": ";
    line += text;
  }
  return line;
}

ProgressBar::ProgressBar(bool enabled, int fd) : active_(enabled && isatty(fd) == 1), fd_(fd) {}

ProgressBar::~ProgressBar() { clear(); }

void ProgressBar::phase(std::string_view label, double fraction) {
  if (!active_) return;
  const std::lock_guard lock(mutex_);
  const bool changed = label != label_;
  if (changed) {
    label_ = label;
    if (label == kFiltering) {
      gauge_current_ = 0;
      gauge_text_.clear();
    }
  }
  const double clamped = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
  update(static_cast<int>(clamped * 100.0), changed);
}

void ProgressBar::gauge(Tag attribute, IPTR value) {
  if (!active_) return;
  const std::lock_guard lock(mutex_);
  if (attribute == MUIA_Gauge_Current) gauge_current_ = static_cast<LONG>(static_cast<ULONG>(value));
  if (attribute == MUIA_Gauge_InfoText) gauge_text_ = value != 0 ? reinterpret_cast<const char*>(value) : "";
  if (label_ != kFiltering) return;
  // A gauge operation sets the value first and the text second: the bar
  // waits for a text before it first shows the gauge.
  if (gauge_text_.empty()) return;
  update(static_cast<int>(std::clamp<LONG>(gauge_current_, 0, 100)), false);
}

void ProgressBar::update(int percent, bool phase_changed) {
  percent_ = percent;
  const auto now = std::chrono::steady_clock::now();
  const bool step = std::abs(percent - shown_percent_) >= kStepPercent;
  if (!phase_changed && !step && shown_ && now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;
  draw();
}

void ProgressBar::draw() {
  std::string text = label_ == kFiltering ? gauge_text_ : std::string();
  // The text is the plug-in's own; control characters would move the cursor.
  std::replace_if(
      text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, ' ');
  std::string line = "\r";
  line += progress_line(percent_, label_, text);
  line += "\033[K";
  write_all(fd_, line);  // a progress bar is not worth an error
  shown_ = true;
  shown_percent_ = percent_;
}

void ProgressBar::clear() {
  if (!active_) return;
  const std::lock_guard lock(mutex_);
  if (!shown_) return;
  write_all(fd_, "\r\033[K");
  shown_ = false;
  label_.clear();
}

}  // namespace plughost
