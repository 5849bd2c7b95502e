// Spread: every pixel of the rectangle takes a pixel from a random nearby
// position, up to about half the "Spread Amount" away on each axis; a pixel
// whose source falls outside the rectangle keeps its value. The draws come
// from this library's own RandomGenerator, seeded from the clock with 5921.
// "Both Sizes" ties the two sliders together in the panel only.
#include "spread.h"

#include "noise/random_generator.h"
#include "frame/image.h"
#include "frame/panel.h"
#include "frame/progress.h"
#include "frame/working_copy.h"

namespace {

using spread::kAmountX, spread::kAmountY, spread::kBothSizesSlot, spread::kSlotCount;

constexpr uint32_t kSeedConstant = 5921;
constexpr CONST_STRPTR kProgressText = "Spread Progress";

RandomGenerator g_random;

// The "Both Sizes" link: `to` takes every new value of `from` without
// notifying anybody itself.
void link(const frame::Sys& sys, Object* from, Object* to) {
  sys.method(from, {MUIM_Notify, MUIA_Numeric_Value, MUIV_EveryTime, reinterpret_cast<IPTR>(to), 3, MUIM_NoNotifySet,
                    MUIA_Numeric_Value, MUIV_TriggerValue});
}

// Selecting the check mark gives `from` its link again.
void relink_on_select(const frame::Sys& sys, Object* check, Object* from, Object* to) {
  sys.method(check,
             {MUIM_Notify, MUIA_Selected, TRUE, reinterpret_cast<IPTR>(from), 8, MUIM_Notify, MUIA_Numeric_Value,
              MUIV_EveryTime, reinterpret_cast<IPTR>(to), 3, MUIM_NoNotifySet, MUIA_Numeric_Value, MUIV_TriggerValue});
}

// Clearing it removes that link alone: the kill names the destination, so the
// slider keeps its OptionsChanged notification on the same attribute.
void unlink_on_clear(const frame::Sys& sys, Object* check, Object* from, Object* to) {
  sys.method(check, {MUIM_Notify, MUIA_Selected, FALSE, reinterpret_cast<IPTR>(from), 3, MUIM_KillNotifyObj,
                     MUIA_Numeric_Value, reinterpret_cast<IPTR>(to)});
}

}  // namespace

Object* PluginCreateGui(Object* gauge, Object* target, PluginBase* base) {
  GadgetSlot* gadgets = frame::begin_panel(base, gauge, kSlotCount);
  if (gadgets == nullptr) return nullptr;
  const frame::Sys sys(base);
  Object* x = gadgets[kAmountX.slot] = frame::make_gadget(sys, kAmountX);
  Object* y = gadgets[kAmountY.slot] = frame::make_gadget(sys, kAmountY);
  Object* both = gadgets[kBothSizesSlot] = frame::checkmark(sys);

  using frame::hgroup, frame::label_text;
  Object* top = frame::vgroup(
      sys, {sys.make(MUIC_Text, {{MUIA_Text_Contents, reinterpret_cast<IPTR>("Spread Amount")}}),
            hgroup(sys, {label_text(sys, kAmountX.label), x}), hgroup(sys, {label_text(sys, kAmountY.label), y}),
            hgroup(sys, {label_text(sys, "Both Sizes"), both, frame::empty_group(sys)})});
  if (frame::end_panel(base, top) == nullptr) return nullptr;

  link(sys, y, x);
  link(sys, x, y);
  relink_on_select(sys, both, y, x);
  relink_on_select(sys, both, x, y);
  unlink_on_clear(sys, both, x, y);
  unlink_on_clear(sys, both, y, x);
  frame::notify_options_changed(sys, gadgets, kAmountX, target);
  frame::notify_options_changed(sys, gadgets, kAmountY, target);
  return top;
}

ULONG PluginProcess(HostImage* image, PixelRect* rect, PluginBase* base) {
  const frame::ImageView view(image, rect);
  if (!view) return 1;
  const frame::Sys sys(base);
  seed_from_clock(g_random, sys.dos, kSeedConstant);

  const int32_t w = view.columns();
  const int32_t h = view.rows();
  const int threshold = frame::progress_threshold_for_width(w);
  frame::WorkBuffer copy(sys, frame::rect_bytes(view));
  if (!copy) return 1;
  const SpreadSource source{copy.data(), w, h, spread_half(frame::read_option(base, sys, kAmountX)),
                            spread_half(frame::read_option(base, sys, kAmountY))};

  frame::Progress progress(base, sys, h, threshold, kProgressText);
  progress.start(kProgressText);
  frame::copy_rect(sys, view, copy.data());
  const SpreadAngleTable& angles = spread_angle_table();
  for (int32_t y = view.top(); y < view.bottom(); ++y) {
    progress.advance();
    spread_row(source, y - view.top(), angles, g_random, view.at(view.left(), y));
  }
  progress.finish();
  return 1;
}

PLUGIN_VECTORS(PluginCreateGui, PluginProcess);
