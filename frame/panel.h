// Toolkit helpers that panels share: starting and ending a panel in the base,
// the gadget of an option row (frame/options.h) and the reading of its value,
// groups of any size, the recurring gadgets, the host notification and the
// "Realtime" switch.
#pragma once

#include <cstddef>

#include "frame/options.h"
#include "frame/plugin.h"

namespace frame {

// Starts a panel: stores the gauge and the slot count in the base, keeps an
// earlier panel of this base for the cleanup (a host may still show it), and
// allocates the gadget array (count slots, cleared). Returns the array, null
// when it could not be allocated.
GadgetSlot* begin_panel(PluginBase* base, Object* gauge, int32_t count);

// Ends a panel: stores the top group in the base and returns it. A group that
// could not be created has disposed of the children it was given, so the
// slots are cleared: no slot then refers to a disposed object.
Object* end_panel(PluginBase* base, Object* top);

// The gadget in a slot, or null (no array, slot out of range, slot empty).
Object* slot(const PluginBase* base, int32_t index);

// Reads an option: the attribute of the gadget in a slot, or the panel's
// initial value when the slot holds no gadget.
LONG read_option(const PluginBase* base, const Sys& sys, int32_t index, Tag attribute, LONG initial);

// The gadget of an option row, made with the row's tags (frame/options.h).
// A check mark row makes a cleared toggle; the "Realtime" kind is checkmark().
Object* make_gadget(const Sys& sys, const Option& option);

// The value of an option: its gadget's, or the row's initial value when the
// panel has no gadget, held to the row's hard range. Not for fields.
LONG read_option(const PluginBase* base, const Sys& sys, const Option& option);

// A field's text: its gadget's, or the row's initial text when the panel has
// no gadget.
CONST_STRPTR read_text(const PluginBase* base, const Sys& sys, const Option& option);

// A group of the attributes and children, created left to right, however
// many: `list` has room for them all and TAG_DONE.
inline Object* new_group(const Sys& sys, const TagItem* attributes, std::size_t attribute_count,
                         Object* const* children, std::size_t child_count, TagItem* list) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < attribute_count; ++i) list[n++] = attributes[i];
  for (std::size_t i = 0; i < child_count; ++i) list[n++] = {MUIA_Group_Child, reinterpret_cast<IPTR>(children[i])};
  list[n] = {TAG_DONE, 0};
  return MUI_NewObjectA(MUIC_Group, list, sys.mui);
}
template <std::size_t A, std::size_t C>
Object* group(const Sys& sys, const TagItem (&attributes)[A], Object* const (&children)[C]) {
  TagItem list[A + C + 1];
  return new_group(sys, attributes, A, children, C, list);
}
template <std::size_t C>
Object* vgroup(const Sys& sys, Object* const (&children)[C]) {
  TagItem list[C + 1];
  return new_group(sys, nullptr, 0, children, C, list);
}
template <std::size_t C>
Object* hgroup(const Sys& sys, Object* const (&children)[C]) {
  return group(sys, {{MUIA_Group_Horiz, TRUE}}, children);
}
inline Object* empty_group(const Sys& sys) { return sys.make(MUIC_Group); }
inline Object* spacer(const Sys& sys) { return sys.make(MUIC_Rectangle); }
// A text whose width is set to its contents.
inline Object* label_text(const Sys& sys, CONST_STRPTR text) {
  return sys.make(MUIC_Text, {{MUIA_Text_SetMax, TRUE}, {MUIA_Text_Contents, reinterpret_cast<IPTR>(text)}});
}
// The check mark the panels use for "Realtime" and "Both Sizes": selected.
inline Object* checkmark(const Sys& sys) {
  return sys.make(MUIC_Image, {{MUIA_InputMode, MUIV_InputMode_Toggle},
                               {MUIA_Image_Spec, MUII_CheckMark},
                               {MUIA_ShowSelState, TRUE},
                               {MUIA_Selected, TRUE},
                               {MUIA_Frame, MUIV_Frame_ImageButton}});
}

// On a change of the attribute to any value, the gadget sends OptionsChanged
// to the notify target. Skipped when the gadget is null.
void notify_options_changed(const Sys& sys, Object* gadget, Tag attribute, Object* target);
// The same for an option's gadget in the panel's slots, on the row's attribute.
void notify_options_changed(const Sys& sys, const GadgetSlot* gadgets, const Option& option, Object* target);

// The "Realtime" switch for one gadget: selecting the check mark gives the
// gadget its OptionsChanged notification again, clearing it kills the
// notifications on that attribute. Skipped when either is null.
void realtime_on(const Sys& sys, Object* check, Object* gadget, Tag attribute, Object* target);
void realtime_off(const Sys& sys, Object* check, Object* gadget, Tag attribute);

}  // namespace frame
