// The progress reporter every filter drives from its outer loop.
//
// Start sets the gauge to 0 and names the work; advance runs once per unit,
// before the unit is processed, and reports only when at least the threshold
// has gathered since the last report; finish sets 0 and "Ready". Each gauge
// operation is two SetAttrsA calls, value first and text second, and nothing at
// all when the base holds no gauge. The gauge reference is read from the base
// before every operation, since a call may clear it.
#pragma once

#include <cmath>
#include <cstdint>

#include "frame/plugin.h"

namespace frame {

// 100 / N: N converted to single precision, divided in double precision, the
// quotient rounded to single precision.
inline float progress_step(int32_t units) {
  return static_cast<float>(100.0 / static_cast<double>(static_cast<float>(units)));
}

// The threshold of the filters that look at the rectangle's width: 10 when it
// is wider than 200 pixels, otherwise 25.
inline int progress_threshold_for_width(int32_t width) { return width > 200 ? 10 : 25; }

// A total truncated toward zero to a 32-bit value. A rectangle far narrower
// than the image (the kernels count image columns) can drive the total past
// the 32-bit range; the conversion then saturates.
inline LONG gauge_value(float total) {
  if (!(total < 2147483648.0f)) return total != total ? 0 : 0x7FFFFFFF;
  return static_cast<LONG>(total);
}

inline void set_gauge(const PluginBase* base, const Sys& sys, LONG value, CONST_STRPTR text) {
  if (base->gauge == nullptr) return;
  sys.set(base->gauge, MUIA_Gauge_Current, static_cast<IPTR>(static_cast<ULONG>(value)));
  if (base->gauge == nullptr) return;
  sys.set(base->gauge, MUIA_Gauge_InfoText, reinterpret_cast<IPTR>(text));
}

class Progress {
 public:
  Progress(const PluginBase* base, const Sys& sys, int32_t units, int threshold, CONST_STRPTR report_text)
      : base_(base),
        sys_(sys),
        step_(progress_step(units)),
        threshold_(static_cast<float>(threshold)),
        report_text_(report_text) {}

  void start(CONST_STRPTR start_text) const { set_gauge(base_, sys_, 0, start_text); }

  // A step that is no usable number (no units: 100 / 0) is never added: the
  // gauge is then started and finished but never advanced.
  void advance() {
    if (base_->gauge == nullptr || !std::isfinite(step_)) return;
    acc_ = acc_ + step_;
    if (acc_ >= threshold_) {
      total_ = total_ + acc_;
      set_gauge(base_, sys_, gauge_value(total_), report_text_);
      acc_ = 0.0f;
    }
  }

  // Whether the next advance will report. A filter that works on several
  // units at once ends each run of units where a report falls, so that every
  // report still comes before its unit is written.
  bool reports_next() const { return base_->gauge != nullptr && std::isfinite(step_) && acc_ + step_ >= threshold_; }

  void finish() const { set_gauge(base_, sys_, 0, "Ready"); }

  // A filter that makes several passes restarts the total at each pass while
  // the gathered amount runs on.
  void new_pass() { total_ = 0.0f; }

  float step() const { return step_; }

 private:
  const PluginBase* base_;
  Sys sys_;
  float step_;
  float threshold_;
  CONST_STRPTR report_text_;
  float acc_ = 0.0f;
  float total_ = 0.0f;
};

}  // namespace frame
