// Randomize: fine-grained jitter. In every pass each pixel of the rectangle
// is kept or replaced by one of its four direct neighbours, chosen at random,
// all read from a padded copy made at the start of the pass; the passes repeat
// as often as "Iterations" says. The draws come from this library's own
// RandomGenerator, seeded from the clock with 921. The gauge's total restarts
// with every pass, while the amount gathered towards the next report runs on.
#include "randomize.h"

#include "noise/random_generator.h"
#include "frame/image.h"
#include "frame/panel.h"
#include "frame/progress.h"
#include "frame/working_copy.h"

namespace {

using randomize::kIterations, randomize::kLabelSlot, randomize::kSlotCount;

constexpr uint32_t kSeedConstant = 921;
constexpr CONST_STRPTR kProgressText = "Randomize Progress";

RandomGenerator g_random;

}  // namespace

Object* PluginCreateGui(Object* gauge, Object* target, PluginBase* base) {
  GadgetSlot* gadgets = frame::begin_panel(base, gauge, kSlotCount);
  if (gadgets == nullptr) return nullptr;
  const frame::Sys sys(base);
  gadgets[kIterations.slot] = frame::make_gadget(sys, kIterations);
  gadgets[kLabelSlot] = sys.make(MUIC_Text, {{MUIA_Text_Contents, reinterpret_cast<IPTR>(kIterations.label)}});
  Object* top = frame::end_panel(base, frame::vgroup(sys, {gadgets[kLabelSlot], gadgets[kIterations.slot]}));
  if (top == nullptr) return nullptr;
  frame::notify_options_changed(sys, gadgets, kIterations, target);
  return top;
}

ULONG PluginProcess(HostImage* image, PixelRect* rect, PluginBase* base) {
  const frame::ImageView view(image, rect);
  if (!view) return 1;
  const frame::Sys sys(base);
  seed_from_clock(g_random, sys.dos, kSeedConstant);

  const int32_t w = view.columns();
  const int32_t h = view.rows();
  const int threshold = frame::progress_threshold_for_width(w);
  frame::WorkBuffer padded(sys, frame::padded_bytes(view));
  if (!padded) return 1;

  frame::Progress progress(base, sys, h + 2, threshold, kProgressText);
  progress.start(kProgressText);
  const LONG iterations = frame::read_option(base, sys, kIterations);
  const RandomizeRow row = randomize_row_kernel();
  for (LONG pass = 0; pass < iterations; ++pass) {
    frame::fill_padded(sys, view, padded.data());
    progress.new_pass();
    for (int32_t y = view.top(); y < view.bottom(); ++y) {
      progress.advance();
      row(padded.data(), w, y - view.top() + 1, g_random, view.at(view.left(), y));
    }
  }
  progress.finish();
  return 1;
}

PLUGIN_VECTORS(PluginCreateGui, PluginProcess);
