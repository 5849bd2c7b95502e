// What greyscale.plugin and sample.plugin share beyond the arithmetic: the
// "Select Mode" radio in slot 0 of a one-slot panel, and the pass that writes
// the grey value of every pixel of the rectangle from the working copy.
#pragma once

#include <cstddef>

#include "grey.h"
#include "frame/image.h"
#include "frame/panel.h"

namespace grey {

inline constexpr int32_t kModeSlot = 0;
inline constexpr int32_t kSlotCount = 1;
// Entry 0 is the plain average; any other mode the weighted sum.
inline constexpr LONG kModeNormal = 0;

inline constexpr CONST_STRPTR kModeEntries[] = {"Normal", "Equal", nullptr};

// No active entry is given, so "Normal" is active at first.
inline Object* mode_radio(const frame::Sys& sys) {
  return sys.make(MUIC_Radio, {{MUIA_Frame, MUIV_Frame_Group},
                               {MUIA_FrameTitle, reinterpret_cast<IPTR>("Select Mode")},
                               {MUIA_Background, MUII_GroupBack},
                               {MUIA_Radio_Entries, reinterpret_cast<IPTR>(kModeEntries)}});
}

// The working copy holds the whole image, so pixel (x, y) lies at the same
// offset in both. before_row() runs ahead of each row (the progress report).
template <class BeforeRow>
void apply(const frame::ImageView& view, const uint8_t* copy, RowKernel kernel, BeforeRow before_row) {
  for (int32_t y = view.top(); y < view.bottom(); ++y) {
    before_row();
    uint8_t* dest = view.at(view.left(), y);
    kernel(copy + (dest - view.pixels()), dest, view.columns());
  }
}

}  // namespace grey
