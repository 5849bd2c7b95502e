#include "host/progress_bar.h"

#include <unistd.h>

#include <algorithm>

#include "host/write_all.h"
#include "platform/mui.h"

namespace plughost {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

}  // namespace

std::string progress_line(LONG current, const std::string& text, int width) {
  const LONG percent = std::clamp<LONG>(current, 0, 100);
  const int filled = static_cast<int>(percent) * width / 100;
  std::string line = "[";
  line.append(static_cast<size_t>(filled), '#');
  line.append(static_cast<size_t>(width - filled), '-');
  line += "] ";
  const std::string number = std::to_string(percent);
  line.append(3 - std::min<size_t>(3, number.size()), ' ');
  line += number + " %";
  if (!text.empty()) line += " " + text;
  return line;
}

ProgressBar::ProgressBar(bool enabled, int fd) : active_(enabled && isatty(fd) == 1), fd_(fd) {}

ProgressBar::~ProgressBar() { clear(); }

void ProgressBar::gauge(Tag attribute, IPTR value) {
  if (!active_) return;
  if (attribute == MUIA_Gauge_Current) current_ = static_cast<LONG>(static_cast<ULONG>(value));
  if (attribute == MUIA_Gauge_InfoText) text_ = value != 0 ? reinterpret_cast<const char*>(value) : "";
  // A gauge operation sets the value first and the text second: the bar waits
  // for a text before it first shows.
  if (text_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  if (shown_ && now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;
  draw();
}

void ProgressBar::draw() {
  // The text is the plug-in's own; control characters would move the cursor.
  std::string text = text_;
  std::replace_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, ' ');
  std::string line = "\r";
  line += progress_line(current_, text);
  line += "\033[K";
  write_all(fd_, line);  // a progress bar is not worth an error
  shown_ = true;
}

void ProgressBar::clear() {
  if (!shown_) return;
  write_all(fd_, "\r\033[K");
  shown_ = false;
}

}  // namespace plughost
