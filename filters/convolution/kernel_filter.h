// The kernel entry panel and PluginProcess that kernel5 and kernel3 share,
// told once for N x N. The two plug-in files hold only their table of
// differences (KernelPlugin).
//
// Panel: a framed grid of N x N string fields, then a "Factor" row and a
// "Bias" row. Slot i (0 .. N*N - 1) is cell i, shown in grid row i / N and
// column i % N; then come the factor field, the factor row, the bias field and
// the bias row. Confirming any field with Return sends OptionsChanged.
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
constexpr int32_t factor_slot(const KernelPlugin& k) { return cell_count(k); }
constexpr int32_t factor_row_slot(const KernelPlugin& k) { return cell_count(k) + 1; }
constexpr int32_t bias_slot(const KernelPlugin& k) { return cell_count(k) + 2; }
constexpr int32_t bias_row_slot(const KernelPlugin& k) { return cell_count(k) + 3; }
constexpr int32_t slot_count(const KernelPlugin& k) { return cell_count(k) + 4; }

constexpr const char* kCellText = "0";
constexpr const char* kFactorText = "1.0";
constexpr const char* kBiasText = "0.0";
// The factor and bias fields name the point twice; the characters let in are the same.
constexpr const char* kCellAccept = ".1234567890-";
constexpr const char* kNumberAccept = ".1234567890-.";

inline Object* number_field(const frame::Sys& sys, const char* text, const char* accept) {
  return sys.make(MUIC_String, {{MUIA_Frame, MUIV_Frame_String},
                                {MUIA_String_Contents, reinterpret_cast<IPTR>(text)},
                                {MUIA_String_Accept, reinterpret_cast<IPTR>(accept)}});
}

// The framed grid; its cells fill it row by row in slot order.
inline Object* kernel_grid(const KernelPlugin& k, const frame::Sys& sys, GadgetSlot* cells) {
  TagItem tags[4 + kMaxSize * kMaxSize + 1];
  int n = 0;
  tags[n++] = {MUIA_Group_Columns, static_cast<IPTR>(k.size)};
  tags[n++] = {MUIA_Frame, MUIV_Frame_Group};
  tags[n++] = {MUIA_FrameTitle, reinterpret_cast<IPTR>(k.title)};
  tags[n++] = {MUIA_Background, MUII_GroupBack};
  for (int32_t i = 0; i < cell_count(k); ++i) tags[n++] = {MUIA_Group_Child, reinterpret_cast<IPTR>(cells[i])};
  tags[n] = {TAG_DONE, 0};
  return MUI_NewObjectA(MUIC_Group, tags, sys.mui);
}

inline Object* create_gui(const KernelPlugin& k, Object* gauge, Object* target, PluginBase* base) {
  const frame::Sys sys(base);
  GadgetSlot* slots = frame::begin_panel(base, gauge, slot_count(k));
  if (slots == nullptr) return nullptr;
  for (int32_t i = 0; i < cell_count(k); ++i) slots[i] = number_field(sys, kCellText, kCellAccept);
  slots[factor_slot(k)] = number_field(sys, kFactorText, kNumberAccept);
  slots[bias_slot(k)] = number_field(sys, kBiasText, kNumberAccept);
  Object* factor_label = sys.label("Factor", MUIO_Label_FreeVert);
  slots[factor_row_slot(k)] = frame::hgroup(sys, {factor_label, slots[factor_slot(k)]});
  Object* bias_label = sys.label("Bias", MUIO_Label_FreeVert);
  slots[bias_row_slot(k)] = frame::hgroup(sys, {bias_label, slots[bias_slot(k)]});
  Object* grid = kernel_grid(k, sys, slots);
  Object* top = frame::end_panel(base, frame::vgroup(sys, {grid, slots[factor_row_slot(k)], slots[bias_row_slot(k)]}));
  if (top == nullptr) return nullptr;

  frame::notify_options_changed(sys, slots[factor_slot(k)], MUIA_String_Acknowledge, target);
  frame::notify_options_changed(sys, slots[bias_slot(k)], MUIA_String_Acknowledge, target);
  for (int32_t i = 0; i < cell_count(k); ++i) {
    frame::notify_options_changed(sys, slots[i], MUIA_String_Acknowledge, target);
  }
  if (k.debug_line != nullptr) sys.debug(k.debug_line);
  return top;
}

// A field's value; the panel's initial text when there is no panel.
inline float read_field(const PluginBase* base, const frame::Sys& sys, int32_t index, const char* initial) {
  Object* field = frame::slot(base, index);
  return parse_field(field != nullptr ? sys.get_text(field, MUIA_String_Contents) : initial);
}

inline ULONG process(const KernelPlugin& k, HostImage* image, PixelRect* rect, PluginBase* base) {
  const frame::ImageView view(image, rect);
  if (!view) return 1;
  const frame::Sys sys(base);
  constexpr int kThreshold = 10;
  frame::Progress progress(base, sys, view.columns(), kThreshold, k.report_text);

  Job job;
  job.size = k.size;
  for (int32_t i = 0; i < cell_count(k); ++i) job.coefficients[i] = read_field(base, sys, i, kCellText);
  const float factor = read_field(base, sys, factor_slot(k), kFactorText);
  job.bias = read_field(base, sys, bias_slot(k), kBiasText);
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
