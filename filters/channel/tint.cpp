// Tint: red, green and blue of every pixel of the rectangle raised or lowered
// by a percentage of their own value, one slider per channel; alpha is copied.
// The colour fields beside the sliders only label the rows. The gauge ends at
// 0 and "Ready" on every path, also when there is no image or no copy.
#include <algorithm>

#include "tint.h"
#include "frame/image.h"
#include "frame/panel.h"
#include "frame/progress.h"
#include "frame/working_copy.h"

namespace {

// Components scaled so that 0xFFFFFFFF is full intensity.
constexpr ULONG kFieldColours[3][3] = {{0xFFFF0000u, 0, 0}, {0, 0xFF000000u, 0}, {0, 0, 0xFF000000u}};

tint::Options read_options(const PluginBase* base, const frame::Sys& sys) {
  tint::Options options;
  for (int c = 0; c < 3; ++c) options.percent[c] = frame::read_option(base, sys, tint::kOptions[c]);
  return options;
}

void correct(const frame::ImageView& view, const PluginBase* base, const frame::Sys& sys) {
  frame::Progress progress(base, sys, view.rows(), 10, "Counting...");
  const frame::WorkBuffer copy(sys, view.bytes());
  if (!copy) return;
  const tint::Options options = read_options(base, sys);
  const tint::RowKernel correct_row = tint::choose_kernel();

  progress.start("Tint");
  frame::copy_image(sys, view, copy.data());
  for (int32_t y = view.top(); y < view.bottom(); ++y) {
    progress.advance();
    uint8_t* dest = view.at(view.left(), y);
    correct_row(copy.data() + (dest - view.pixels()), dest, view.columns(), options);
  }
}

}  // namespace

Object* PluginCreateGui(Object* gauge, Object* target, PluginBase* base) {
  const frame::Sys sys(base);
  GadgetSlot* g = frame::begin_panel(base, gauge, tint::kSlotCount);
  if (g == nullptr) return nullptr;
  for (const frame::Option& slider : tint::kOptions) g[slider.slot] = frame::make_gadget(sys, slider);
  for (int c = 0; c < 3; ++c) {
    g[tint::kFieldSlots + c] =
        sys.make(MUIC_Colorfield, {{MUIA_Frame, MUIV_Frame_Gauge},
                                   {MUIA_Colorfield_RGB, reinterpret_cast<IPTR>(kFieldColours[c])},
                                   {MUIA_FixWidth, 22}});
  }
  // Two columns, filled row by row: colour field, slider.
  Object* top = frame::end_panel(base, frame::group(sys,
                                                    {{MUIA_Group_Columns, 2},
                                                     {MUIA_Frame, MUIV_Frame_Group},
                                                     {MUIA_Group_SameHeight, TRUE},
                                                     {MUIA_FrameTitle, reinterpret_cast<IPTR>("Color Correction")}},
                                                    {g[3], g[0], g[4], g[1], g[5], g[2]}));
  if (top == nullptr) return nullptr;
  for (const frame::Option& slider : tint::kOptions) frame::notify_options_changed(sys, g, slider, target);
  return top;
}

ULONG PluginProcess(HostImage* image, PixelRect* rect, PluginBase* base) {
  const frame::Sys sys(base);
  const frame::ImageView view(image, rect);
  if (view) correct(view, base, sys);
  frame::set_gauge(base, sys, 0, "Ready");
  return 1;
}

PLUGIN_VECTORS(PluginCreateGui, PluginProcess);
