// Toolkit helpers shared by every panel, and the gadgets of option rows.
#include "frame/panel.h"

#include <algorithm>

#include "frame/shell.h"

namespace frame {

Object* Sys::label(CONST_STRPTR text, IPTR flags) const {
  const IPTR params[] = {reinterpret_cast<IPTR>(text), flags};
  return MUI_MakeObjectA(MUIO_Label, params, mui);
}

GadgetSlot* begin_panel(PluginBase* base, Object* gauge, int32_t count) {
  retire_panel(base);
  const Sys sys(base);
  base->gauge = gauge;
  base->gadgetCount = count;
  // MEMF_ANY, as the panels ask for it; the slots are cleared here, so that a
  // slot whose gadget is never made reads as empty.
  auto* gadgets =
      static_cast<GadgetSlot*>(sys.alloc(static_cast<ULONG>(count) * static_cast<ULONG>(sizeof(GadgetSlot)), MEMF_ANY));
  for (int32_t i = 0; gadgets != nullptr && i < count; ++i) gadgets[i] = nullptr;
  base->gadgets = gadgets;
  return gadgets;
}

Object* end_panel(PluginBase* base, Object* top) {
  base->topGroup = top;
  if (top == nullptr && base->gadgets != nullptr) {
    for (int32_t i = 0; i < base->gadgetCount; ++i) base->gadgets[i] = nullptr;
  }
  return top;
}

Object* slot(const PluginBase* base, int32_t index) {
  if (base->gadgets == nullptr || index < 0 || index >= base->gadgetCount) return nullptr;
  return base->gadgets[index];
}

LONG read_option(const PluginBase* base, const Sys& sys, int32_t index, Tag attribute, LONG initial) {
  Object* gadget = slot(base, index);
  return gadget != nullptr ? sys.get(gadget, attribute) : initial;
}

Object* make_gadget(const Sys& sys, const Option& option) {
  // At most six tags of a row, in the order each kind has always named them,
  // and the end. A row that would name more makes no gadget (its panel fails,
  // which every panel test sees) rather than writing past the array.
  constexpr int kMaxTags = 6;
  TagItem tags[kMaxTags + 1];
  int n = 0;
  bool too_many = false;
  const auto put = [&](Tag tag, IPTR value) {
    if (n == kMaxTags) {
      too_many = true;
      return;
    }
    tags[n++] = {tag, value};
  };
  const auto number = [](LONG value) { return static_cast<IPTR>(static_cast<ULONG>(value)); };
  const auto text = [](CONST_STRPTR value) { return reinterpret_cast<IPTR>(value); };
  CONST_STRPTR class_name = MUIC_Slider;
  switch (option.kind) {
    case OptionKind::Slider: {
      const OptionRange range = slider_range(option);
      if (option.horizontal) put(MUIA_Slider_Horiz, TRUE);
      put(MUIA_Numeric_Min, number(range.min));
      put(MUIA_Numeric_Max, number(range.max));
      if (option.states_initial) put(MUIA_Numeric_Value, number(option.initial));
      break;
    }
    case OptionKind::Radio:
      class_name = MUIC_Radio;
      put(MUIA_Frame, MUIV_Frame_Group);
      put(MUIA_FrameTitle, text(option.title));
      put(MUIA_Background, MUII_GroupBack);
      put(MUIA_Radio_Entries, reinterpret_cast<IPTR>(option.entries));
      if (option.states_initial) put(MUIA_Radio_Active, number(option.initial));
      break;
    case OptionKind::Cycle:
      class_name = MUIC_Cycle;
      put(MUIA_Cycle_Entries, reinterpret_cast<IPTR>(option.entries));
      if (option.states_initial) put(MUIA_Cycle_Active, number(option.initial));
      break;
    case OptionKind::CheckMark:
      class_name = MUIC_Image;
      put(MUIA_InputMode, MUIV_InputMode_Toggle);
      put(MUIA_Image_Spec, MUII_CheckMark);
      if (option.states_initial) put(MUIA_Selected, number(option.initial));
      put(MUIA_Frame, MUIV_Frame_ImageButton);
      break;
    case OptionKind::Field:
      class_name = MUIC_String;
      put(MUIA_Frame, MUIV_Frame_String);
      put(MUIA_String_Contents, text(option.text));
      put(MUIA_String_Accept, text(option.accept));
      break;
  }
  if (option.fix_width != 0) put(MUIA_FixWidth, number(option.fix_width));
  if (too_many) return nullptr;
  tags[n] = {TAG_DONE, 0};
  return MUI_NewObjectA(class_name, tags, sys.mui);
}

LONG read_option(const PluginBase* base, const Sys& sys, const Option& option) {
  const LONG value = read_option(base, sys, option.slot, value_attribute(option.kind), option.initial);
  return std::clamp(value, option.range.min, option.range.max);
}

CONST_STRPTR read_text(const PluginBase* base, const Sys& sys, const Option& option) {
  Object* field = slot(base, option.slot);
  return field != nullptr ? sys.get_text(field, MUIA_String_Contents) : option.text;
}

void notify_options_changed(const Sys& sys, Object* gadget, Tag attribute, Object* target) {
  if (gadget == nullptr) return;
  sys.method(gadget, {MUIM_Notify, attribute, MUIV_EveryTime, reinterpret_cast<IPTR>(target), 1, OptionsChanged});
}

void notify_options_changed(const Sys& sys, const GadgetSlot* gadgets, const Option& option, Object* target) {
  notify_options_changed(sys, gadgets[option.slot], notify_attribute(option.kind), target);
}

void realtime_on(const Sys& sys, Object* check, Object* gadget, Tag attribute, Object* target) {
  if (check == nullptr || gadget == nullptr) return;
  sys.method(check, {MUIM_Notify, MUIA_Selected, TRUE, reinterpret_cast<IPTR>(gadget), 6, MUIM_Notify, attribute,
                     MUIV_EveryTime, reinterpret_cast<IPTR>(target), 1, OptionsChanged});
}

void realtime_off(const Sys& sys, Object* check, Object* gadget, Tag attribute) {
  if (check == nullptr || gadget == nullptr) return;
  sys.method(check, {MUIM_Notify, MUIA_Selected, FALSE, reinterpret_cast<IPTR>(gadget), 2, MUIM_KillNotify, attribute});
}

}  // namespace frame
