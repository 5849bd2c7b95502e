// muimaster.library: object creation and disposal, and the toolkit's class,
// attribute, method and value names.
#pragma once

#include "platform/intuition.h"
#include "platform/types.h"

struct MUIMasterBase;

struct MUIMasterVectors {
  Object* (*MUI_NewObjectA)(CONST_STRPTR className, const TagItem* tags, MUIMasterBase* base);
  Object* (*MUI_MakeObjectA)(LONG type, const IPTR* params, MUIMasterBase* base);
  void (*MUI_DisposeObject)(Object* object, MUIMasterBase* base);
};

struct MUIMasterBase {
  Library LibNode;
  const MUIMasterVectors* vectors;
};

inline Object* MUI_NewObjectA(CONST_STRPTR className, const TagItem* tags, MUIMasterBase* base) {
  return base->vectors->MUI_NewObjectA(className, tags, base);
}
inline Object* MUI_MakeObjectA(LONG type, const IPTR* params, MUIMasterBase* base) {
  return base->vectors->MUI_MakeObjectA(type, params, base);
}
inline void MUI_DisposeObject(Object* object, MUIMasterBase* base) { base->vectors->MUI_DisposeObject(object, base); }

// Classes.
#define MUIC_Group "Group.mui"
#define MUIC_String "String.mui"
#define MUIC_Slider "Slider.mui"
#define MUIC_Radio "Radio.mui"
#define MUIC_Cycle "Cycle.mui"
#define MUIC_Text "Text.mui"
#define MUIC_Image "Image.mui"
#define MUIC_Rectangle "Rectangle.mui"
#define MUIC_Colorfield "Colorfield.mui"
// Host classes: the host's progress gauge and the object that hears about
// option changes.
#define MUIC_Gauge "Gauge.mui"
#define MUIC_NotifyTarget "NotifyTarget.host"

// Attributes.
constexpr Tag MUIA_Group_Child = 0x804226e6u;
constexpr Tag MUIA_Group_Horiz = 0x8042536bu;
constexpr Tag MUIA_Group_Columns = 0x8042f416u;
constexpr Tag MUIA_Group_SameHeight = 0x8042037eu;
constexpr Tag MUIA_Frame = 0x8042ac64u;
constexpr Tag MUIA_FrameTitle = 0x8042d1c7u;
constexpr Tag MUIA_Background = 0x8042545bu;
constexpr Tag MUIA_FixWidth = 0x8042a3f1u;
constexpr Tag MUIA_Selected = 0x8042654bu;
constexpr Tag MUIA_ShowSelState = 0x8042caacu;
constexpr Tag MUIA_InputMode = 0x8042fb04u;
constexpr Tag MUIA_Image_Spec = 0x804233d5u;
constexpr Tag MUIA_Text_Contents = 0x8042f8dcu;
constexpr Tag MUIA_Text_SetMax = 0x80424d0au;
constexpr Tag MUIA_String_Contents = 0x80428ffdu;
constexpr Tag MUIA_String_Accept = 0x8042e3e1u;
constexpr Tag MUIA_String_Acknowledge = 0x8042026cu;
constexpr Tag MUIA_Numeric_Value = 0x8042ae3au;
constexpr Tag MUIA_Numeric_Min = 0x8042e404u;
constexpr Tag MUIA_Numeric_Max = 0x8042d78au;
constexpr Tag MUIA_Slider_Horiz = 0x8042fad1u;
constexpr Tag MUIA_Radio_Entries = 0x8042b6a1u;
constexpr Tag MUIA_Radio_Active = 0x80429b41u;
constexpr Tag MUIA_Cycle_Entries = 0x80420629u;
constexpr Tag MUIA_Cycle_Active = 0x80421788u;
constexpr Tag MUIA_Colorfield_RGB = 0x8042677au;
constexpr Tag MUIA_Gauge_Current = 0x8042f0ddu;
constexpr Tag MUIA_Gauge_InfoText = 0x8042bf15u;

// Methods.
constexpr IPTR MUIM_Notify = 0x8042c9cbu;
constexpr IPTR MUIM_KillNotify = 0x8042d240u;
// Removes the notifications on one attribute that go to one destination, so a
// panel can drop one link and keep another on the same attribute.
constexpr IPTR MUIM_KillNotifyObj = 0x8042d241u;
constexpr IPTR MUIM_Set = 0x8042549au;
constexpr IPTR MUIM_NoNotifySet = 0x8042216fu;

// Special values.
constexpr IPTR MUIV_EveryTime = 0x49893131u;
constexpr IPTR MUIV_TriggerValue = 0x49893131u;
constexpr IPTR MUIV_Frame_None = 0;
constexpr IPTR MUIV_Frame_ImageButton = 2;
constexpr IPTR MUIV_Frame_String = 4;
constexpr IPTR MUIV_Frame_Gauge = 8;
constexpr IPTR MUIV_Frame_Group = 9;
constexpr IPTR MUII_CheckMark = 15;
constexpr IPTR MUII_GroupBack = 35;
constexpr IPTR MUIV_InputMode_Toggle = 3;

// Object types of MUI_MakeObjectA.
constexpr LONG MUIO_Label = 1;
constexpr IPTR MUIO_Label_FreeVert = 0x1000;

// The host's method that a panel's notifications send: a message of one word.
constexpr IPTR OptionsChanged = 0x7EDA0500u;

// The text escape that starts a right- or left-aligned text.
#define MUIX_R "\033r"
#define MUIX_L "\033l"
