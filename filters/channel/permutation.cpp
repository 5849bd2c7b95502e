// The piece permute.plugin and resize.plugin share; see permutation.h.
#include "permutation.h"

#include "frame/panel.h"
#include "frame/progress.h"
#include "frame/working_copy.h"

namespace permute {

namespace {

Object* text(const frame::Sys& sys, CONST_STRPTR contents) {
  return sys.make(MUIC_Text, {{MUIA_Text_Contents, reinterpret_cast<IPTR>(contents)}});
}

}  // namespace

Object* create_gui(Object* gauge, Object* target, PluginBase* base) {
  const frame::Sys sys(base);
  GadgetSlot* g = frame::begin_panel(base, gauge, kSlotCount);
  if (g == nullptr) return nullptr;
  for (const frame::Option& cycle : kTargets) g[cycle.slot] = frame::make_gadget(sys, cycle);
  for (int c = 0; c < 3; ++c) g[kLabelSlots + c] = text(sys, kTargets[c].label);
  // Check marks without an initial MUIA_Selected: each starts cleared.
  for (const frame::Option& check : kInverts) g[check.slot] = frame::make_gadget(sys, check);
  for (int c = 0; c < 3; ++c) g[kInverseTextSlots + c] = text(sys, kInverts[c].label);

  // Four columns, filled row by row: label, cycle, check mark, "Inverse".
  Object* top =
      frame::end_panel(base, frame::group(sys, {{MUIA_Group_Columns, 4}},
                                          {g[3], g[0], g[6], g[9], g[4], g[1], g[7], g[10], g[5], g[2], g[8], g[11]}));
  if (top == nullptr) return nullptr;
  for (const frame::Option& option : kOptions) frame::notify_options_changed(sys, g, option, target);
  return top;
}

Options read_options(const PluginBase* base, const frame::Sys& sys) {
  Options options;
  for (int c = 0; c < 3; ++c) options.target[c] = frame::read_option(base, sys, kTargets[c]);
  for (int c = 0; c < 3; ++c) options.invert[c] = frame::read_option(base, sys, kInverts[c]);
  return options;
}

void process_in_place(const frame::ImageView& view, PluginBase* base) {
  const frame::Sys sys(base);
  frame::Progress progress(base, sys, view.rows(), kThreshold, kReportText);
  const frame::WorkBuffer copy(sys, view.bytes());
  if (!copy) return;
  const Options options = read_options(base, sys);
  const RowKernel permute_row = choose_kernel();

  progress.start(kStartText);
  frame::copy_image(sys, view, copy.data());
  for (int32_t y = view.top(); y < view.bottom(); ++y) {
    progress.advance();
    uint8_t* dest = view.at(view.left(), y);
    permute_row(copy.data() + (dest - view.pixels()), dest, view.columns(), options);
  }
  progress.finish();
}

}  // namespace permute
