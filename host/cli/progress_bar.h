// The progress bar on a terminal, over the whole run of a file: the phase it
// is in ("decoding", "filtering", "encoding") and how far that phase has come.
// While filtering, the bar is the plug-in's gauge: its value (shown between 0
// and 100 %, since a plug-in may report past 100) and its own text. Redrawn
// when the phase changes or moves by a tenth, and otherwise at most about
// twelve times a second, so that it moves at least every 100 ms while its
// work reports.
//
// The decoders and encoders report through phase(); any thread may call it.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace plughost {

class ProgressBar {
 public:
  // The phase names the host uses.
  static constexpr std::string_view kDecoding = "decoding";
  static constexpr std::string_view kFiltering = "filtering";
  static constexpr std::string_view kEncoding = "encoding";

  // Draws only when fd is a terminal and enabled is true.
  explicit ProgressBar(bool enabled, int fd = 2);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  bool active() const { return active_; }
  // The run is in `label`, `fraction` (0 to 1) of it done. Entering the
  // filtering phase clears the gauge's value and text of the file before.
  void phase(std::string_view label, double fraction);
  // A gauge attribute the plug-in set; drawn while filtering.
  void gauge(Tag attribute, IPTR value);
  // Removes the bar from the line, so that other output can follow.
  void clear();

 private:
  // With mutex_ held.
  void update(int percent, bool phase_changed);
  void draw();

  const bool active_;
  const int fd_;
  std::mutex mutex_;
  std::string label_;
  int percent_ = 0;
  LONG gauge_current_ = 0;
  std::string gauge_text_;
  bool shown_ = false;
  int shown_percent_ = 0;
  std::chrono::steady_clock::time_point last_draw_{};
};

// The bar's line for a percentage, a phase and the plug-in's text (may be
// empty), without the carriage return.
std::string progress_line(int percent, std::string_view label, std::string_view text, int width = 30);

}  // namespace plughost
