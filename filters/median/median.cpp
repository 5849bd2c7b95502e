// Median: each colour channel of every pixel in the rectangle becomes the
// median of that channel over the L x L window around the pixel, the window
// wrapping around the image's edges and, for even L, reaching one pixel
// further left and up; for even L the mean of the middle two, truncated.
// Alpha stays. Samples are the image as it was before the call, so results
// never feed one another. The gauge counts columns, and is advanced before each
// column is written.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "median.h"
#include "frame/image.h"
#include "frame/panel.h"
#include "frame/progress.h"
#include "frame/working_copy.h"

namespace {

constexpr int kProgressThreshold = 10;

}  // namespace

Object* PluginCreateGui(Object* gauge, Object* target, PluginBase* base) {
  const frame::Sys sys(base);
  GadgetSlot* gadgets = frame::begin_panel(base, gauge, median::kSlotCount);
  if (gadgets == nullptr) return nullptr;
  Object*& slider = gadgets[median::kSize.slot];
  Object*& realtime = gadgets[median::kSlotRealtime];
  slider = frame::make_gadget(sys, median::kSize);
  realtime = frame::checkmark(sys);
  gadgets[median::kSlotSizeRow] = frame::hgroup(
      sys, {frame::spacer(sys), sys.label(median::kSize.label, MUIO_Label_FreeVert), slider, frame::spacer(sys)});
  gadgets[median::kSlotRealtimeRow] = frame::hgroup(
      sys, {frame::spacer(sys),
            frame::hgroup(
                sys, {frame::empty_group(sys), frame::label_text(sys, "Realtime"), realtime, frame::empty_group(sys)}),
            frame::spacer(sys)});
  Object* top =
      frame::end_panel(base, frame::vgroup(sys, {gadgets[median::kSlotSizeRow], gadgets[median::kSlotRealtimeRow]}));
  if (top == nullptr) return nullptr;
  frame::notify_options_changed(sys, gadgets, median::kSize, target);
  frame::realtime_on(sys, realtime, slider, MUIA_Numeric_Value, target);
  frame::realtime_off(sys, realtime, slider, MUIA_Numeric_Value);
  return top;
}

ULONG PluginProcess(HostImage* image, PixelRect* rect, PluginBase* base) {
  const frame::ImageView view(image, rect);
  if (!view) return 1;
  const frame::Sys sys(base);
  frame::Progress progress(base, sys, view.columns(), kProgressThreshold, "Counting...");
  // The slider keeps its range; a value from anywhere else is held to it.
  const int32_t size = frame::read_option(base, sys, median::kSize);

  frame::WorkBuffer copy(sys, view.bytes());
  if (!copy) return 1;
  {
    // The reference loop's three sample arrays, then the engine's own memory; the
    // first that fails stops the others. The engines need no sample arrays,
    // but a call that lacks memory for them still ends as it always did.
    const uint64_t sample_bytes = static_cast<uint64_t>(size) * static_cast<uint64_t>(size) * sizeof(int32_t);
    std::optional<frame::WorkBuffer> red, green, blue, scratch;
    const bool allocated = red.emplace(sys, sample_bytes) && green.emplace(sys, sample_bytes) &&
                           blue.emplace(sys, sample_bytes) &&
                           scratch.emplace(sys, median::scratch_bytes(size, view.width(), view.height()));
    if (allocated) {
      progress.start("Median Progress");
      // The network works on the image in place, keeping aside only the
      // pixels it overwrites before their last window is done: the copy is
      // allocated all the same, and a call without memory for it ends as
      // always; the histogram reads a whole copy.
      const bool in_place = median::works_in_place(size, view.width(), view.height());
      if (!in_place) frame::copy_image(sys, view, copy.data());
      std::memset(scratch->data(), 0, median::scratch_bytes(size, view.width(), view.height()));

      const median::Job job{copy.data(), view.pixels(),   view.width(), view.height(),
                            size,        scratch->data(), in_place,     view.left()};
      const median::Engine engine = median::engine_for(median::best_engines(), size);
      const auto filter = [&](int32_t left, int32_t right) {
        if (left < right && view.top() < view.bottom()) engine(job, {left, view.top(), right, view.bottom()});
      };
      // A band ends just before each column whose advance reports: the
      // report then finds every column before it written and none after.
      int32_t done = view.left();
      for (int32_t x = view.left(); x < view.right(); ++x) {
        if (progress.reports_next()) {
          filter(done, x);
          done = x;
        }
        progress.advance();
      }
      filter(done, view.right());
    }
  }
  progress.finish();
  return 1;
}

PLUGIN_VECTORS(PluginCreateGui, PluginProcess);
