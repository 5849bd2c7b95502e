// The image and rectangle as a filter sees them once the frame has checked
// them: an image with no buffer, no rows or columns, or a byte size that does
// not fit 32 bits counts as no image; the rectangle is clipped to the image
// (one wholly outside becomes empty).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "frame/records.h"

namespace frame {

class ImageView {
 public:
  ImageView(HostImage* image, const PixelRect* rect) : image_(image) {
    valid_ = image != nullptr && image->pixels != nullptr && image->width > 0 && image->height > 0 &&
             static_cast<uint64_t>(image->width) * static_cast<uint64_t>(image->height) * kPixelBytes <= 0xFFFFFFFFu;
    if (!valid_) return;
    const PixelRect r = rect != nullptr ? *rect : PixelRect{0, 0, image->width, image->height};
    rect_.left = std::clamp(r.left, 0, image->width);
    rect_.top = std::clamp(r.top, 0, image->height);
    rect_.right = std::clamp(r.right, rect_.left, image->width);
    rect_.bottom = std::clamp(r.bottom, rect_.top, image->height);
  }

  explicit operator bool() const { return valid_; }

  HostImage* image() const { return image_; }
  int32_t width() const { return image_->width; }
  int32_t height() const { return image_->height; }
  uint8_t* pixels() const { return image_->pixels; }
  // The whole buffer's size in bytes; fits 32 bits once the view is valid.
  ULONG bytes() const { return static_cast<ULONG>(width()) * static_cast<ULONG>(height()) * kPixelBytes; }
  uint8_t* row(int32_t y) const {
    return pixels() + static_cast<size_t>(y) * static_cast<size_t>(width()) * kPixelBytes;
  }
  uint8_t* at(int32_t x, int32_t y) const { return row(y) + static_cast<size_t>(x) * kPixelBytes; }

  const PixelRect& rect() const { return rect_; }
  int32_t left() const { return rect_.left; }
  int32_t top() const { return rect_.top; }
  int32_t right() const { return rect_.right; }
  int32_t bottom() const { return rect_.bottom; }
  int32_t columns() const { return rect_.right - rect_.left; }
  int32_t rows() const { return rect_.bottom - rect_.top; }

 private:
  HostImage* image_;
  PixelRect rect_{};
  bool valid_ = false;
};

}  // namespace frame
