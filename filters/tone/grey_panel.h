// What greyscale.plugin and sample.plugin share beyond the arithmetic and the
// option (grey.h): the pass that writes the grey value of every pixel of the
// rectangle from the working copy.
#pragma once

#include <cstddef>

#include "grey.h"
#include "frame/image.h"
#include "frame/panel.h"

namespace grey {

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
