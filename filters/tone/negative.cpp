// Negative: every colour byte of the rectangle becomes 255 minus its value;
// alpha is left alone. No options and no working copy: the panel only says
// "No options", and each pixel is read and written once, in place.
#include "negative.h"

#include "frame/image.h"
#include "frame/panel.h"
#include "frame/progress.h"

Object* PluginCreateGui(Object* gauge, Object* /*target*/, PluginBase* base) {
  const frame::Sys sys(base);
  // The panel is built even when its one-slot gadget array cannot be had:
  // nothing reads the slot.
  frame::begin_panel(base, gauge, 1);
  Object* label = sys.label("No options", MUIO_Label_FreeVert);
  return frame::end_panel(base, frame::hgroup(sys, {label}));
}

ULONG PluginProcess(HostImage* image, PixelRect* rect, PluginBase* base) {
  const frame::ImageView view(image, rect);
  if (!view) return 1;
  const frame::Sys sys(base);
  frame::Progress progress(base, sys, view.rows(), 10, "Negative Progress");
  progress.start("Negative Progress");
  for (int32_t y = view.top(); y < view.bottom(); ++y) {
    progress.advance();
    negative_row(view.row(y) + static_cast<size_t>(view.left()) * kPixelBytes, view.columns());
  }
  progress.finish();
  return 1;
}

PLUGIN_VECTORS(PluginCreateGui, PluginProcess);
