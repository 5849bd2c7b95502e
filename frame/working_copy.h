// Working memory of one PluginProcess call: a block from AllocVec freed when
// the call returns, and the three ways filters fill it from the image (the
// whole buffer, the rectangle, the rectangle with a one-pixel border).
//
// Allocating and filling are separate steps, since the filters differ in what
// happens between them (reading the options, starting the gauge).
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/image.h"
#include "frame/plugin.h"

namespace frame {

class WorkBuffer {
 public:
  // A size beyond 32 bits is a failed allocation, like any other.
  WorkBuffer(const Sys& sys, uint64_t bytes) : sys_(sys) {
    if (bytes <= 0xFFFFFFFFu) data_ = static_cast<uint8_t*>(sys.alloc(static_cast<ULONG>(bytes), MEMF_ANY));
  }
  ~WorkBuffer() {
    if (data_ != nullptr) sys_.free(data_);
  }
  WorkBuffer(const WorkBuffer&) = delete;
  WorkBuffer& operator=(const WorkBuffer&) = delete;

  explicit operator bool() const { return data_ != nullptr; }
  uint8_t* data() const { return data_; }

 private:
  Sys sys_;
  uint8_t* data_ = nullptr;
};

// Bytes of a copy of the rectangle, and of the rectangle with its border.
inline uint64_t rect_bytes(const ImageView& view) {
  return static_cast<uint64_t>(view.columns()) * static_cast<uint64_t>(view.rows()) * kPixelBytes;
}
inline uint64_t padded_bytes(const ImageView& view) {
  return (static_cast<uint64_t>(view.columns()) + 2) * (static_cast<uint64_t>(view.rows()) + 2) * kPixelBytes;
}

// One CopyMem of the whole pixel buffer.
inline void copy_image(const Sys& sys, const ImageView& view, uint8_t* copy) {
  sys.copy(view.pixels(), copy, view.bytes());
}

// The rectangle, row by row: buffer position (bx, by) holds image pixel
// (left + bx, top + by).
inline void copy_rect(const Sys& sys, const ImageView& view, uint8_t* copy) {
  const ULONG row_bytes = static_cast<ULONG>(view.columns()) * kPixelBytes;
  for (int32_t y = view.top(); y < view.bottom(); ++y) {
    sys.copy(view.at(view.left(), y), copy + static_cast<size_t>(y - view.top()) * row_bytes, row_bytes);
  }
}

// The rectangle with a one-pixel border, (W + 2) x (H + 2) pixels: padded
// position (px, py) holds image pixel (left + px - 1, top + py - 1) inside,
// and the border repeats or extends the rectangle:
// - row 0 is the image row above the rectangle, or the rectangle's first row
//   when it starts at the image's top; row H + 1 likewise below;
// - column 0 is always the rectangle's own first column (never the pixel left
//   of it); column W + 1 is the image column right of the rectangle, or its
//   own last column when it reaches the image's right edge.
// The four corner cells follow the same rules as their row and column: the
// top-left cell is the pixel that the top row's rule and the left column's
// rule both point at, so no result depends on memory never written.
// A rectangle without columns or rows reads nothing (its border rules would
// point outside the image).
inline void fill_padded(const Sys& sys, const ImageView& view, uint8_t* padded) {
  const int32_t w = view.columns();
  const int32_t h = view.rows();
  if (w == 0 || h == 0) return;
  const size_t stride = (static_cast<size_t>(w) + 2) * kPixelBytes;
  const int32_t above = view.top() > 0 ? view.top() - 1 : view.top();
  const int32_t below = view.bottom() < view.height() ? view.bottom() : view.bottom() - 1;
  const int32_t right = view.right() < view.width() ? view.right() : view.right() - 1;
  auto fill_row = [&](int32_t py, int32_t y) {
    uint8_t* row = padded + static_cast<size_t>(py) * stride;
    sys.copy(view.at(view.left(), y), row + kPixelBytes, static_cast<ULONG>(w) * kPixelBytes);
    sys.copy(view.at(view.left(), y), row, kPixelBytes);
    sys.copy(view.at(right, y), row + static_cast<size_t>(w + 1) * kPixelBytes, kPixelBytes);
  };
  fill_row(0, above);
  for (int32_t y = view.top(); y < view.bottom(); ++y) fill_row(y - view.top() + 1, y);
  fill_row(h + 1, below);
}

}  // namespace frame
