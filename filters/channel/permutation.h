// The piece permute.plugin and resize.plugin share: the panel of three routing
// rows, the options read from it, and the in-place permutation of a rectangle
// from a copy of the whole image.
#pragma once

#include "permute.h"
#include "frame/image.h"
#include "frame/plugin.h"

namespace permute {

inline constexpr int kThreshold = 10;
inline constexpr CONST_STRPTR kStartText = "Permute Progress";
inline constexpr CONST_STRPTR kReportText = "Counting...";

Object* create_gui(Object* gauge, Object* target, PluginBase* base);

// The six options, read in the order red, green, blue target, then red,
// green, blue inversion; the initial values where there is no gadget.
Options read_options(const PluginBase* base, const frame::Sys& sys);

// The rectangle permuted in place from a copy of the whole image, with the
// gauge started, advanced per row and finished. Nothing is touched when the
// copy cannot be had.
void process_in_place(const frame::ImageView& view, PluginBase* base);

}  // namespace permute
