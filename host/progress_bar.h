// The gauge drawn as a progress bar on a terminal: the value (shown between 0
// and 100 %, since a plug-in may report past 100) and the gauge's text,
// redrawn at most ten times a second.
#pragma once

#include <chrono>
#include <string>

#include "platform/types.h"

namespace plughost {

class ProgressBar {
 public:
  // Draws only when fd is a terminal and enabled is true.
  explicit ProgressBar(bool enabled, int fd = 2);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  bool active() const { return active_; }
  void gauge(Tag attribute, IPTR value);
  // Removes the bar from the line, so that other output can follow.
  void clear();

 private:
  void draw();

  bool active_;
  int fd_;
  LONG current_ = 0;
  std::string text_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_draw_{};
};

// The bar's line for a value and a text, without the carriage return.
std::string progress_line(LONG current, const std::string& text, int width = 30);

}  // namespace plughost
