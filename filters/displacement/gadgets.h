// The gadgets of the displacement panels, each declared once: its slot, its
// range (a slider starts at its minimum, a radio at its first entry: the
// panels give no initial value of their own) and what the user sees of it.
// The panel builder makes the gadget from the declaration and the filter reads
// it back through the same one, so no range or initial value is typed twice.
#pragma once

#include <algorithm>
#include <cstdint>

#include "frame/panel.h"

namespace displacement {

struct SliderSpec {
  int32_t slot;
  LONG min;
  LONG max;
};

struct RadioSpec {
  int32_t slot;
  CONST_STRPTR title;
  const CONST_STRPTR* entries;  // null-terminated
  LONG count;
};

// "Slider.mui", horizontal, with the range of the declaration.
inline Object* make_slider(const frame::Sys& sys, const SliderSpec& spec) {
  return sys.make(MUIC_Slider, {{MUIA_Slider_Horiz, TRUE},
                                {MUIA_Numeric_Min, static_cast<IPTR>(spec.min)},
                                {MUIA_Numeric_Max, static_cast<IPTR>(spec.max)}});
}

// "Radio.mui" in a titled group frame, its first entry active.
inline Object* make_radio(const frame::Sys& sys, const RadioSpec& spec) {
  return sys.make(MUIC_Radio, {{MUIA_Frame, MUIV_Frame_Group},
                               {MUIA_FrameTitle, reinterpret_cast<IPTR>(spec.title)},
                               {MUIA_Background, MUII_GroupBack},
                               {MUIA_Radio_Entries, reinterpret_cast<IPTR>(spec.entries)},
                               {MUIA_Radio_Active, 0}});
}

// The value of the gadget, or its initial value when the panel has no gadget.
// A gadget cannot leave its range; the clamp keeps the filters' divisions and
// remainders defined whatever a slot holds.
inline LONG read_slider(const PluginBase* base, const frame::Sys& sys, const SliderSpec& spec) {
  return std::clamp(frame::read_option(base, sys, spec.slot, MUIA_Numeric_Value, spec.min), spec.min, spec.max);
}
inline LONG read_radio(const PluginBase* base, const frame::Sys& sys, const RadioSpec& spec) {
  return std::clamp(frame::read_option(base, sys, spec.slot, MUIA_Radio_Active, 0), LONG{0}, spec.count - 1);
}

}  // namespace displacement
