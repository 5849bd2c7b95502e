// Ripple: each row ("Verical") or each column ("Horizontal") of the rectangle
// is shifted along the other axis by its own amount, which follows a sine or
// a triangle wave (offered as "Sawtooth"). Indices are floored, so -0.5 is -1.
// Positions outside the rectangle wrap, repeat the edge pixel ("Smear") or
// become 0x00000000 ("Blank"). Every pixel comes from a copy of the rectangle
// made before the first write. "Verical" is the entry users see, misspelt as
// it is.
#include "ripple.h"

#include "gadgets.h"
#include "frame/image.h"
#include "frame/panel.h"
#include "frame/progress.h"
#include "frame/working_copy.h"

namespace {

using displacement::RadioSpec;
using displacement::SliderSpec;

constexpr CONST_STRPTR kOrientationEntries[] = {"Horizontal", "Verical", nullptr};
constexpr CONST_STRPTR kWaveEntries[] = {"Sawtooth", "Sine", nullptr};
constexpr CONST_STRPTR kEdgesEntries[] = {"Wrap", "Smear", "Blank", nullptr};

constexpr SliderSpec kPeriod{0, 1, 200};
constexpr SliderSpec kAmplitude{1, 1, 200};
constexpr RadioSpec kOrientation{2, "Orientation", kOrientationEntries, 2};
constexpr RadioSpec kWave{3, "Wave Type", kWaveEntries, 2};
constexpr RadioSpec kEdges{4, "Edges", kEdgesEntries, 3};
constexpr int32_t kRealtime = 5;
constexpr SliderSpec kPhase{6, 1, 360};
constexpr int32_t kSlots = 7;

constexpr CONST_STRPTR kProgressText = "Ripple Progress";

}  // namespace

Object* PluginCreateGui(Object* gauge, Object* target, PluginBase* base) {
  GadgetSlot* gadgets = frame::begin_panel(base, gauge, kSlots);
  if (gadgets == nullptr) return nullptr;
  const frame::Sys sys(base);
  gadgets[kAmplitude.slot] = displacement::make_slider(sys, kAmplitude);
  gadgets[kPeriod.slot] = displacement::make_slider(sys, kPeriod);
  gadgets[kPhase.slot] = displacement::make_slider(sys, kPhase);
  gadgets[kOrientation.slot] = displacement::make_radio(sys, kOrientation);
  gadgets[kWave.slot] = displacement::make_radio(sys, kWave);
  gadgets[kEdges.slot] = displacement::make_radio(sys, kEdges);
  gadgets[kRealtime] = frame::checkmark(sys);

  using frame::empty_group, frame::hgroup, frame::label_text;
  Object* top = frame::vgroup(
      sys, {hgroup(sys, {gadgets[kOrientation.slot], gadgets[kWave.slot]}),
            hgroup(sys, {gadgets[kEdges.slot], empty_group(sys)}),
            hgroup(sys, {label_text(sys, "Period"), gadgets[kPeriod.slot]}),
            hgroup(sys, {label_text(sys, "Amplitude"), gadgets[kAmplitude.slot]}),
            hgroup(sys, {label_text(sys, "Phase"), gadgets[kPhase.slot]}),
            hgroup(sys, {empty_group(sys), label_text(sys, "Realtime"), gadgets[kRealtime], empty_group(sys)})});
  if (frame::end_panel(base, top) == nullptr) return nullptr;

  // The radios always notify; "Realtime" switches the sliders' notifications.
  for (const RadioSpec& radio : {kOrientation, kWave, kEdges}) {
    frame::notify_options_changed(sys, gadgets[radio.slot], MUIA_Radio_Active, target);
  }
  for (const SliderSpec& slider : {kPeriod, kAmplitude, kPhase}) {
    frame::notify_options_changed(sys, gadgets[slider.slot], MUIA_Numeric_Value, target);
  }
  for (const SliderSpec& slider : {kAmplitude, kPeriod, kPhase}) {
    frame::realtime_on(sys, gadgets[kRealtime], gadgets[slider.slot], MUIA_Numeric_Value, target);
    frame::realtime_off(sys, gadgets[kRealtime], gadgets[slider.slot], MUIA_Numeric_Value);
  }
  return top;
}

ULONG PluginProcess(HostImage* image, PixelRect* rect, PluginBase* base) {
  const frame::ImageView view(image, rect);
  if (!view) return 1;
  const frame::Sys sys(base);
  RippleOptions options{};
  options.period = displacement::read_slider(base, sys, kPeriod);
  options.amplitude = displacement::read_slider(base, sys, kAmplitude);
  options.orientation = displacement::read_radio(base, sys, kOrientation);
  options.wave = displacement::read_radio(base, sys, kWave);
  options.edges = displacement::read_radio(base, sys, kEdges);
  options.phase = displacement::read_slider(base, sys, kPhase);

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
