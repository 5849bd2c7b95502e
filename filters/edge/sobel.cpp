// Sobel: the red, green and blue of every pixel in the rectangle become the
// strength of that channel's change across rows ("Horizontal"), across
// columns ("Verical", as the radio spells it) or both. Alpha stays.
//
// Every read comes from a padded copy of the rectangle made before any pixel
// is written: its border repeats or extends the rectangle (the row above and
// below come from the image when there is one, the left column is always the
// rectangle's own first column, the right one the image column right of it
// when there is one), and its four corners follow the rules of their row and
// column (frame/working_copy.h). The gauge counts the rectangle's rows with a
// step taken from two rows more, so it never reaches 100 during the run.
#include "sobel.h"
#include "sobel_options.h"

#include "frame/image.h"
#include "frame/panel.h"
#include "frame/progress.h"
#include "frame/working_copy.h"

namespace {

Object* PluginCreateGui(Object* gauge, Object* target, PluginBase* base) {
  const frame::Sys sys(base);
  GadgetSlot* slots = frame::begin_panel(base, gauge, sobel::kSlotCount);
  if (slots == nullptr) return nullptr;
  Object* radio = slots[sobel::kMode.slot] = frame::make_gadget(sys, sobel::kMode);
  // An empty group in a horizontal one, below the radio: it only takes up space.
  Object* space = frame::empty_group(sys);
  Object* top = frame::end_panel(base, frame::vgroup(sys, {radio, frame::hgroup(sys, {space})}));
  if (top == nullptr) return nullptr;
  frame::notify_options_changed(sys, slots, sobel::kMode, target);
  return top;
}

ULONG PluginProcess(HostImage* image, PixelRect* rect, PluginBase* base) {
  const frame::ImageView view(image, rect);
  if (!view) return 1;
  const frame::Sys sys(base);
  const int32_t w = view.columns();
  const int32_t h = view.rows();
  frame::WorkBuffer padded(sys, frame::padded_bytes(view));
  if (!padded) return 1;
  const LONG mode = frame::read_option(base, sys, sobel::kMode);
  frame::set_gauge(base, sys, 0, "Sobel Progress");
  frame::fill_padded(sys, view, padded.data());

  frame::Progress progress(base, sys, h + 2, frame::progress_threshold_for_width(w), "Sobel Progress");
  const sobel::RowKernel kernel = sobel::row_kernel();
  const size_t stride = (static_cast<size_t>(w) + 2) * kPixelBytes;
  for (int32_t y = view.top(); y < view.bottom(); ++y) {
    progress.advance();
    const uint8_t* row = padded.data() + static_cast<size_t>(y - view.top() + 1) * stride;
    kernel(row - stride, row, row + stride, view.at(view.left(), y), w, mode);
  }
  progress.finish();
  return 1;
}

}  // namespace

PLUGIN_VECTORS(PluginCreateGui, PluginProcess);
