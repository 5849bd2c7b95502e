// Ripple: each row ("Verical") or each column ("Horizontal") of the rectangle
// is shifted along the other axis by its own amount, which follows a sine or
// a triangle wave (offered as "Sawtooth"). Indices are floored, so -0.5 is -1.
// Positions outside the rectangle wrap, repeat the edge pixel ("Smear") or
// become 0x00000000 ("Blank"). Every pixel comes from a copy of the rectangle
// made before the first write. "Verical" is the entry users see, misspelt as
// it is.
#include "ripple.h"

#include "frame/image.h"
#include "frame/panel.h"
#include "frame/progress.h"
#include "frame/working_copy.h"

namespace {

using ripple::kAmplitude, ripple::kEdges, ripple::kOrientation, ripple::kPeriod, ripple::kPhase, ripple::kWave;
using ripple::kRealtimeSlot, ripple::kSlotCount;

constexpr CONST_STRPTR kProgressText = "Ripple Progress";

}  // namespace

Object* PluginCreateGui(Object* gauge, Object* target, PluginBase* base) {
  GadgetSlot* gadgets = frame::begin_panel(base, gauge, kSlotCount);
  if (gadgets == nullptr) return nullptr;
  const frame::Sys sys(base);
  for (const frame::Option& option : {kAmplitude, kPeriod, kPhase, kOrientation, kWave, kEdges}) {
    gadgets[option.slot] = frame::make_gadget(sys, option);
  }
  gadgets[kRealtimeSlot] = frame::checkmark(sys);

  using frame::empty_group, frame::hgroup, frame::label_text;
  Object* top = frame::vgroup(
      sys, {hgroup(sys, {gadgets[kOrientation.slot], gadgets[kWave.slot]}),
            hgroup(sys, {gadgets[kEdges.slot], empty_group(sys)}),
            hgroup(sys, {label_text(sys, kPeriod.label), gadgets[kPeriod.slot]}),
            hgroup(sys, {label_text(sys, kAmplitude.label), gadgets[kAmplitude.slot]}),
            hgroup(sys, {label_text(sys, kPhase.label), gadgets[kPhase.slot]}),
            hgroup(sys, {empty_group(sys), label_text(sys, "Realtime"), gadgets[kRealtimeSlot], empty_group(sys)})});
  if (frame::end_panel(base, top) == nullptr) return nullptr;

  // The radios always notify; "Realtime" switches the sliders' notifications.
  for (const frame::Option& radio : {kOrientation, kWave, kEdges}) {
    frame::notify_options_changed(sys, gadgets, radio, target);
  }
  for (const frame::Option& slider : {kPeriod, kAmplitude, kPhase}) {
    frame::notify_options_changed(sys, gadgets, slider, target);
  }
  for (const frame::Option& slider : {kAmplitude, kPeriod, kPhase}) {
    frame::realtime_on(sys, gadgets[kRealtimeSlot], gadgets[slider.slot], MUIA_Numeric_Value, target);
    frame::realtime_off(sys, gadgets[kRealtimeSlot], gadgets[slider.slot], MUIA_Numeric_Value);
  }
  return top;
}

ULONG PluginProcess(HostImage* image, PixelRect* rect, PluginBase* base) {
  const frame::ImageView view(image, rect);
  if (!view) return 1;
  const frame::Sys sys(base);
  RippleOptions options{};
  options.period = frame::read_option(base, sys, kPeriod);
  options.amplitude = frame::read_option(base, sys, kAmplitude);
  options.orientation = frame::read_option(base, sys, kOrientation);
  options.wave = frame::read_option(base, sys, kWave);
  options.edges = frame::read_option(base, sys, kEdges);
  options.phase = frame::read_option(base, sys, kPhase);

  const int32_t w = view.columns();
  const int32_t h = view.rows();
  const int threshold = frame::progress_threshold_for_width(w);
  frame::WorkBuffer copy(sys, frame::rect_bytes(view));
  // The shifts along the wave's axis are working memory too: without them the
  // call fails like without the copy, before the gauge is touched.
  const int32_t wave_length = ripple_wave_length(options, w, h);
  frame::WorkBuffer shifts(sys, static_cast<uint64_t>(wave_length) * sizeof(double));
  if (!copy || !shifts) return 1;

  frame::Progress progress(base, sys, h, threshold, kProgressText);
  progress.start(kProgressText);
  frame::copy_rect(sys, view, copy.data());
  auto* shift = reinterpret_cast<double*>(shifts.data());
  ripple_shifts(options, wave_length, shift);
  const RippleSource source{copy.data(), w, h};
  for (int32_t y = view.top(); y < view.bottom(); ++y) {
    progress.advance();
    ripple_row(source, y - view.top(), options, shift, view.at(view.left(), y));
  }
  progress.finish();
  return 1;
}

PLUGIN_VECTORS(PluginCreateGui, PluginProcess);
