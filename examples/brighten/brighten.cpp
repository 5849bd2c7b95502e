// Brighten: adds the "Amount" slider's value to every colour byte of the
// rectangle, limited to 255; alpha is left alone. An example plug-in built
// against the installed kit: one slider that tells the host of every change,
// and the gauge advanced row by row.
#include "frame/image.h"
#include "frame/panel.h"
#include "frame/progress.h"

namespace {

constexpr int32_t kAmountSlot = 0;
constexpr LONG kMinAmount = 0;
constexpr LONG kMaxAmount = 255;
constexpr LONG kInitialAmount = 32;
constexpr CONST_STRPTR kProgressText = "Brighten Progress";

}  // namespace

Object* PluginCreateGui(Object* gauge, Object* target, PluginBase* base) {
  GadgetSlot* gadgets = frame::begin_panel(base, gauge, 1);
  if (gadgets == nullptr) return nullptr;
  const frame::Sys sys(base);
  Object* amount = gadgets[kAmountSlot] =
      sys.make(MUIC_Slider, {{MUIA_Slider_Horiz, TRUE},
                             {MUIA_Numeric_Min, static_cast<IPTR>(kMinAmount)},
                             {MUIA_Numeric_Max, static_cast<IPTR>(kMaxAmount)},
                             {MUIA_Numeric_Value, static_cast<IPTR>(kInitialAmount)}});
  Object* top = frame::end_panel(base, frame::hgroup(sys, {frame::label_text(sys, "Amount"), amount}));
  // The notification only once the top group exists.
  if (top != nullptr) frame::notify_options_changed(sys, amount, MUIA_Numeric_Value, target);
  return top;
}

ULONG PluginProcess(HostImage* image, PixelRect* rect, PluginBase* base) {
  const frame::ImageView view(image, rect);
  if (!view) return 1;
  const frame::Sys sys(base);
  // Options are read at every call, never kept.
  const LONG amount = frame::read_option(base, sys, kAmountSlot, MUIA_Numeric_Value, kInitialAmount);
  frame::Progress progress(base, sys, view.rows(), 10, kProgressText);
  progress.start(kProgressText);
  for (int32_t y = view.top(); y < view.bottom(); ++y) {
    // The gauge is advanced before the row is changed.
    progress.advance();
    uint8_t* pixel = view.at(view.left(), y);
    for (int32_t x = view.left(); x < view.right(); ++x, pixel += kPixelBytes) {
      for (int channel = kRed; channel <= kBlue; ++channel) {
        const LONG value = pixel[channel] + amount;
        pixel[channel] = static_cast<uint8_t>(value > 255 ? 255 : value < 0 ? 0 : value);
      }
    }
  }
  progress.finish();
  return 1;
}

PLUGIN_VECTORS(PluginCreateGui, PluginProcess);
