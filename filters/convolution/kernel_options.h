// The options of the kernel entry panel for an N x N kernel: slot i
// (0 .. N*N - 1) is cell i, shown in grid row i / N and column i % N; then come
// the factor field, the factor row, the bias field and the bias row. Every
// field is a text, read as a decimal number.
#pragma once

#include <cstdint>

#include "frame/options.h"

namespace convolution {

// The factor and bias fields name the point twice; the characters let in are the same.
inline constexpr CONST_STRPTR kCellAccept = ".1234567890-";
inline constexpr CONST_STRPTR kNumberAccept = ".1234567890-.";

constexpr frame::Option field_option(int32_t slot, CONST_STRPTR label, CONST_STRPTR text, CONST_STRPTR accept) {
  return {.slot = slot, .kind = frame::OptionKind::Field, .label = label, .text = text, .accept = accept};
}
constexpr frame::Option cell_option(int32_t cell) { return field_option(cell, nullptr, "0", kCellAccept); }
constexpr frame::Option factor_option(int32_t size) {
  return field_option(size * size, "Factor", "1.0", kNumberAccept);
}
constexpr frame::Option bias_option(int32_t size) {
  return field_option(size * size + 2, "Bias", "0.0", kNumberAccept);
}
constexpr int32_t factor_row_slot(int32_t size) { return size * size + 1; }
constexpr int32_t bias_row_slot(int32_t size) { return size * size + 3; }
constexpr int32_t slot_count(int32_t size) { return size * size + 4; }

}  // namespace convolution
