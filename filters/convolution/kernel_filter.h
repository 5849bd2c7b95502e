// The kernel entry panel and PluginProcess that kernel5 and kernel3 share,
// told once for N x N. The two plug-in files hold only their table of
// differences (KernelPlugin).
//
// Panel: a framed grid of N x N string fields, then a "Factor" row and a
// "Bias" row (the slots in kernel_options.h). Confirming any field with Return
// sends OptionsChanged.
//
// PluginProcess recomputes the whole image from one copy whatever the
// rectangle: the rectangle only gives the progress step, while the gauge is
// advanced once per image column. So a rectangle narrower than the image
// drives the gauge past 100 (one column of a 64-pixel-wide image reports 100,
// 200, ... 6400); a rectangle without columns starts (and for kernel5
// finishes) the gauge but never advances it.
#pragma once

#include <cmath>

#include "convolution.h"
#include "decimal.h"
#include "kernel_options.h"
#include "frame/image.h"
#include "frame/panel.h"
#include "frame/progress.h"
#include "frame/working_copy.h"

namespace convolution {

// What differs between the two plug-ins.
struct KernelPlugin {
  int size;                 // N
  const char* title;        // the grid's frame title
  const char* start_text;   // set with the gauge's reset
  const char* report_text;  // set at every report
  bool finish;              // ends with 0 and "Ready"; otherwise the gauge is left as it is
  const char* debug_line;   // written after the notifications, or null
};

constexpr int32_t cell_count(const KernelPlugin& k) { return k.size * k.size; }

// The framed grid; its cells fill it row by row in slot order.
inline Object* kernel_grid(const KernelPlugin& k, const frame::Sys& sys, GadgetSlot* cells) {
  const TagItem frame_tags[] = {{MUIA_Group_Columns, static_cast<IPTR>(k.size)},
                                {MUIA_Frame, MUIV_Frame_Group},
                                {MUIA_FrameTitle, reinterpret_cast<IPTR>(k.title)},
                                {MUIA_Background, MUII_GroupBack}};
  TagItem list[4 + kMaxSize * kMaxSize + 1];
  return frame::new_group(sys, frame_tags, 4, cells, static_cast<std::size_t>(cell_count(k)), list);
}

inline Object* create_gui(const KernelPlugin& k, Object* gauge, Object* target, PluginBase* base) {
  const frame::Sys sys(base);
  GadgetSlot* slots = frame::begin_panel(base, gauge, slot_count(k.size));
  if (slots == nullptr) return nullptr;
  const frame::Option factor = factor_option(k.size);
  const frame::Option bias = bias_option(k.size);
  for (int32_t i = 0; i < cell_count(k); ++i) slots[i] = frame::make_gadget(sys, cell_option(i));
  slots[factor.slot] = frame::make_gadget(sys, factor);
  slots[bias.slot] = frame::make_gadget(sys, bias);
  Object* factor_label = sys.label(factor.label, MUIO_Label_FreeVert);
  slots[factor_row_slot(k.size)] = frame::hgroup(sys, {factor_label, slots[factor.slot]});
  Object* bias_label = sys.label(bias.label, MUIO_Label_FreeVert);
  slots[bias_row_slot(k.size)] = frame::hgroup(sys, {bias_label, slots[bias.slot]});
  Object* grid = kernel_grid(k, sys, slots);
  Object* top =
      frame::end_panel(base, frame::vgroup(sys, {grid, slots[factor_row_slot(k.size)], slots[bias_row_slot(k.size)]}));
  if (top == nullptr) return nullptr;

  frame::notify_options_changed(sys, slots, factor, target);
  frame::notify_options_changed(sys, slots, bias, target);
  for (int32_t i = 0; i < cell_count(k); ++i) frame::notify_options_changed(sys, slots, cell_option(i), target);
  if (k.debug_line != nullptr) sys.debug(k.debug_line);
  return top;
}

// A field's value; the panel's initial text when there is no panel.
inline float read_field(const PluginBase* base, const frame::Sys& sys, const frame::Option& field) {
  return parse_field(frame::read_text(base, sys, field));
}

inline ULONG process(const KernelPlugin& k, HostImage* image, PixelRect* rect, PluginBase* base) {
  const frame::ImageView view(image, rect);
  if (!view) return 1;
  const frame::Sys sys(base);
  constexpr int kThreshold = 10;
  frame::Progress progress(base, sys, view.columns(), kThreshold, k.report_text);

  Job job;
  job.size = k.size;
  for (int32_t i = 0; i < cell_count(k); ++i) job.coefficients[i] = read_field(base, sys, cell_option(i));
  const float factor = read_field(base, sys, factor_option(k.size));
  job.bias = read_field(base, sys, bias_option(k.size));
  job.reciprocal = reciprocal_of(factor);

  frame::WorkBuffer copy(sys, view.bytes());
  if (!copy) return 1;
  progress.start(k.start_text);
  frame::copy_image(sys, view, copy.data());
  job.copy = copy.data();
  job.image = view.pixels();
  job.width = view.width();
  job.height = view.height();

  // The columns are written in runs that end where the gauge reports, so
  // each report comes after every earlier column is written and before its
  // own column is, as in a column-by-column loop; within a run the engine
  // takes the pixels in whatever order is fastest.
  const ColumnsKernel kernel = columns_kernel();
  int32_t written = 0;
  for (int32_t x = 0; x < job.width; ++x) {
    if (progress.reports_next()) {
      kernel(job, written, x);
      written = x;
    }
    progress.advance();
  }
  kernel(job, written, job.width);
  if (k.finish) progress.finish();
  return 1;
}

}  // namespace convolution
