// Toolkit helpers shared by every panel.
#include "frame/panel.h"

#include "frame/shell.h"

namespace frame {

namespace {

constexpr int kMaxTags = 64;

}  // namespace

Object* Sys::make(CONST_STRPTR class_name, std::initializer_list<TagItem> tags) const {
  TagItem list[kMaxTags + 1];
  int n = 0;
  for (const TagItem& tag : tags) {
    if (n == kMaxTags) break;
    list[n++] = tag;
  }
  list[n] = {TAG_DONE, 0};
  return MUI_NewObjectA(class_name, list, mui);
}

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

Object* group(const Sys& sys, std::initializer_list<TagItem> attributes, std::initializer_list<Object*> children) {
  TagItem list[kMaxTags + 1];
  int n = 0;
  for (const TagItem& tag : attributes) {
    if (n < kMaxTags) list[n++] = tag;
  }
  for (Object* child : children) {
    if (n < kMaxTags) list[n++] = {MUIA_Group_Child, reinterpret_cast<IPTR>(child)};
  }
  list[n] = {TAG_DONE, 0};
  return MUI_NewObjectA(MUIC_Group, list, sys.mui);
}

void notify_options_changed(const Sys& sys, Object* gadget, Tag attribute, Object* target) {
  if (gadget == nullptr) return;
  sys.method(gadget, {MUIM_Notify, attribute, MUIV_EveryTime, reinterpret_cast<IPTR>(target), 1, OptionsChanged});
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
