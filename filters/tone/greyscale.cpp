// Greyscale: red, green and blue of every pixel of the rectangle receive one
// grey value computed from the pixel itself; alpha is copied. The radio
// chooses the plain average ("Normal") or the weighted sum with its last two
// steps fused ("Equal"). Every value is read from a copy of the whole image.
#include "grey.h"
#include "grey_panel.h"
#include "frame/image.h"
#include "frame/panel.h"
#include "frame/progress.h"
#include "frame/working_copy.h"

Object* PluginCreateGui(Object* gauge, Object* target, PluginBase* base) {
  const frame::Sys sys(base);
  GadgetSlot* gadgets = frame::begin_panel(base, gauge, grey::kSlotCount);
  if (gadgets == nullptr) return nullptr;
  Object* radio = gadgets[grey::kMode.slot] = frame::make_gadget(sys, grey::kMode);
  Object* top = frame::end_panel(base, frame::hgroup(sys, {radio}));
  if (top != nullptr) frame::notify_options_changed(sys, gadgets, grey::kMode, target);
  return top;
}

ULONG PluginProcess(HostImage* image, PixelRect* rect, PluginBase* base) {
  const frame::ImageView view(image, rect);
  if (!view) return 1;
  const frame::Sys sys(base);
  frame::Progress progress(base, sys, view.rows(), 10, "Counting...");
  const frame::WorkBuffer copy(sys, view.bytes());
  if (!copy) return 1;
  const LONG mode = frame::read_option(base, sys, grey::kMode);
  const grey::Kernels kernels = grey::choose_kernels();
  const grey::RowKernel kernel = mode == grey::kModeNormal ? kernels.average : kernels.weighted_fused;

  progress.start("Greyscale Progress");
  frame::copy_image(sys, view, copy.data());
  grey::apply(view, copy.data(), kernel, [&] { progress.advance(); });
  progress.finish();
  return 1;
}

PLUGIN_VECTORS(PluginCreateGui, PluginProcess);
