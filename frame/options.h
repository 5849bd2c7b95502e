// The option table: every option a panel offers is declared once, as a row
// that says which slot its gadget takes, what kind of gadget it is, what the
// user sees of it, the range a value is held to and the value it starts at.
// The panel builder makes the gadget from the row (frame/panel.h), the filter
// reads the value back through the same row, and the tests and benches name
// the option by it. Rows are plain constants: this header needs no plug-in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/records.h"

namespace frame {

enum class OptionKind {
  Slider,     // "Slider.mui": a number
  Radio,      // "Radio.mui" in a titled group frame: an entry's index
  Cycle,      // "Cycle.mui": an entry's index
  CheckMark,  // a toggle image without a selected state of its own: 0 or 1
  Field,      // "String.mui": a text
};

struct OptionRange {
  LONG min;
  LONG max;
};

// No limit: the value is used as the gadget gives it.
inline constexpr OptionRange kUnbounded{INT32_MIN, INT32_MAX};
// "Same as the hard range" for the slider's own range.
inline constexpr OptionRange kSameRange{0, -1};

struct Option {
  int32_t slot;
  OptionKind kind;
  CONST_STRPTR label = nullptr;           // the text users see for it (a radio's is its frame title)
  OptionRange range = kUnbounded;         // the hard range: every read is held to it
  OptionRange slider = kSameRange;        // a slider's own range, where it differs from the hard range
  LONG initial = 0;                       // the value before any change, and the value read without a gadget
  bool states_initial = false;            // the gadget is created with its initial value named
  const CONST_STRPTR* entries = nullptr;  // a radio's or cycle's entries, null-terminated
  CONST_STRPTR title = nullptr;           // the frame title the gadget is created with
  bool horizontal = false;                // a slider created with MUIA_Slider_Horiz
  LONG fix_width = 0;                     // MUIA_FixWidth, 0 for none
  CONST_STRPTR text = nullptr;            // a field's initial text
  CONST_STRPTR accept = nullptr;          // the characters a field lets in
};

// The range of a radio or cycle that holds its value to its entries (the
// list ends with a null).
template <std::size_t N>
constexpr OptionRange entries_range(const CONST_STRPTR (&)[N]) {
  static_assert(N >= 2, "a list of entries ends with a null");
  return {0, static_cast<LONG>(N) - 2};
}

// The range the slider is created with.
constexpr OptionRange slider_range(const Option& option) {
  return option.slider.min <= option.slider.max ? option.slider : option.range;
}

// The name users know the option by: its label, or its frame title.
constexpr CONST_STRPTR option_name(const Option& option) {
  return option.label != nullptr ? option.label : option.title;
}

// The attribute that holds the option's value.
constexpr Tag value_attribute(OptionKind kind) {
  switch (kind) {
    case OptionKind::Slider:
      return MUIA_Numeric_Value;
    case OptionKind::Radio:
      return MUIA_Radio_Active;
    case OptionKind::Cycle:
      return MUIA_Cycle_Active;
    case OptionKind::CheckMark:
      return MUIA_Selected;
    case OptionKind::Field:
      return MUIA_String_Contents;
  }
  return TAG_DONE;
}

// The attribute whose change tells the host the option changed: a field's
// only when it is confirmed with Return.
constexpr Tag notify_attribute(OptionKind kind) {
  return kind == OptionKind::Field ? MUIA_String_Acknowledge : value_attribute(kind);
}

}  // namespace frame
