// Waves: concentric waves over the rectangle, as if a stone had dropped into
// water at its centre. Each pixel takes the pixel shifted diagonally by a sine
// of its distance from the centre, the shorter axis stretched so the rings fit
// the rectangle. "Smear" bounds the source by W - 2 and H - 2, not W - 1 and
// H - 1; "Clear" truncates toward zero and blanks what falls outside. A
// rectangle less than 2 pixels wide or high is left unchanged. "Wavelenght"
// is the label users see, misspelt as it is.
#include "waves.h"

#include <optional>

#include "frame/image.h"
#include "frame/panel.h"
#include "frame/progress.h"
#include "frame/working_copy.h"

namespace {

using waves::kAmplitude, waves::kMode, waves::kPhase, waves::kRealtimeSlot, waves::kSlotCount, waves::kWavelength;

constexpr CONST_STRPTR kProgressText = "Waves Progress";

}  // namespace

Object* PluginCreateGui(Object* gauge, Object* target, PluginBase* base) {
  GadgetSlot* gadgets = frame::begin_panel(base, gauge, kSlotCount);
  if (gadgets == nullptr) return nullptr;
  const frame::Sys sys(base);
  for (const frame::Option& option : {kPhase, kAmplitude, kWavelength, kMode}) {
    gadgets[option.slot] = frame::make_gadget(sys, option);
  }
  gadgets[kRealtimeSlot] = frame::checkmark(sys);

  using frame::empty_group, frame::hgroup, frame::label_text;
  Object* top = frame::vgroup(
      sys, {hgroup(sys, {empty_group(sys), gadgets[kMode.slot], empty_group(sys)}),
            hgroup(sys, {label_text(sys, kPhase.label), gadgets[kPhase.slot]}),
            hgroup(sys, {label_text(sys, kAmplitude.label), gadgets[kAmplitude.slot]}),
            hgroup(sys, {label_text(sys, kWavelength.label), gadgets[kWavelength.slot]}),
            hgroup(sys, {empty_group(sys), label_text(sys, "Realtime"), gadgets[kRealtimeSlot], empty_group(sys)})});
  if (frame::end_panel(base, top) == nullptr) return nullptr;

  // Every option notifies while "Realtime" is selected, none while it is not.
  constexpr frame::Option kNotifying[] = {kPhase, kAmplitude, kWavelength, kMode};
  for (const frame::Option& n : kNotifying) frame::notify_options_changed(sys, gadgets, n, target);
  for (const frame::Option& n : kNotifying) {
    frame::realtime_on(sys, gadgets[kRealtimeSlot], gadgets[n.slot], frame::value_attribute(n.kind), target);
  }
  for (const frame::Option& n : kNotifying) {
    frame::realtime_off(sys, gadgets[kRealtimeSlot], gadgets[n.slot], frame::value_attribute(n.kind));
  }
  return top;
}

ULONG PluginProcess(HostImage* image, PixelRect* rect, PluginBase* base) {
  const frame::ImageView view(image, rect);
  if (!view) return 1;
  const frame::Sys sys(base);
  WavesOptions options{};
  options.phase = frame::read_option(base, sys, kPhase);
  options.amplitude = frame::read_option(base, sys, kAmplitude);
  options.mode = frame::read_option(base, sys, kMode);
  options.wavelength = frame::read_option(base, sys, kWavelength);

  const int32_t w = view.columns();
  const int32_t h = view.rows();
  frame::Progress progress(base, sys, h, frame::progress_threshold_for_width(w), kProgressText);
  frame::WorkBuffer copy(sys, frame::rect_bytes(view));
  // The shifts of every row down to the centre, which the rows below share;
  // failing that, one row of them computed anew for every row. Either is
  // working memory like the copy.
  const int32_t count = waves_shift_count(w);
  const uint64_t row_bytes = static_cast<uint64_t>(count) * sizeof(double);
  std::optional<frame::WorkBuffer> shifts(std::in_place, sys, row_bytes * static_cast<uint64_t>(waves_kept_rows(h)));
  const bool kept = static_cast<bool>(*shifts);
  if (!kept) shifts.emplace(sys, row_bytes);
  if (copy && *shifts) {
    progress.start(kProgressText);
    if (waves_has_geometry(w, h)) {
      const WavesGeometry geometry = waves_geometry(copy.data(), w, h, options);
      frame::copy_rect(sys, view, copy.data());
      auto* table = reinterpret_cast<double*>(shifts->data());
      for (int32_t y = view.top(); y < view.bottom(); ++y) {
        progress.advance();
        const int32_t r = y - view.top();
        double* row_shifts = kept ? table + static_cast<size_t>(waves_kept_row(geometry, r)) * count : table;
        if (!kept || waves_computes_kept_row(geometry, r)) waves_shifts(geometry, r, row_shifts);
        waves_row(geometry, r, row_shifts, view.at(view.left(), y));
      }
    }
  }
  // Also after a failed allocation: the gauge is reset in any case.
  progress.finish();
  return 1;
}

PLUGIN_VECTORS(PluginCreateGui, PluginProcess);
