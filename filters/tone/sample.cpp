// Sample: the two greyscale computations behind the same radio, with the
// weighted sum rounded after every operation (not fused), and a mode that a
// script can give in an argument string parsed with "MODE/N".
//
// Its vectors take the short PluginCreateGui (no notify target: the panel
// signals a change by setting MUIA_Selected TRUE on its own top group) and the
// long PluginProcess. Every call writes "Test" to the debug output. The gauge
// is started and never advanced or finished: it keeps 0 and "Sample
// Progress". A call with an argument string drops the gauge reference, so it
// and every later call run without a gauge until the next PluginCreateGui.
#include <cstring>

#include "grey.h"
#include "grey_panel.h"
#include "frame/image.h"
#include "frame/panel.h"
#include "frame/progress.h"
#include "frame/working_copy.h"

namespace {

// The MODE entry of the argument array, kept with the library: null when the
// string gives no MODE, else a pointer to the number.
IPTR g_arguments[1];

// The mode an argument string gives; the plain average when it gives none
// (MODE left out, or the string rejected).
LONG mode_from_arguments(const frame::Sys& sys, CONST_STRPTR arguments) {
  LONG mode = grey::kModeNormal;
  const size_t length = std::strlen(arguments);
  auto* rdargs = static_cast<RDArgs*>(AllocDosObject(DOS_RDARGS, nullptr, sys.dos));
  if (rdargs == nullptr) return mode;
  // A text too long for the source's length field is not parsed at all
  // rather than cut short.
  if (length <= 0x7FFFFFFFu) {
    // ReadArgs only reads the buffer.
    rdargs->RDA_Source = {const_cast<STRPTR>(arguments), static_cast<LONG>(length), 0};
    rdargs->RDA_Flags |= RDAF_NOPROMPT;
    g_arguments[0] = 0;
    if (ReadArgs("MODE/N", g_arguments, rdargs, sys.dos) != nullptr) {
      if (g_arguments[0] != 0) mode = *reinterpret_cast<const LONG*>(g_arguments[0]);
      FreeArgs(rdargs, sys.dos);
    }
  }
  FreeDosObject(DOS_RDARGS, rdargs, sys.dos);
  return mode;
}

}  // namespace

Object* PluginCreateGui(Object* gauge, PluginBase* base) {
  const frame::Sys sys(base);
  GadgetSlot* gadgets = frame::begin_panel(base, gauge, grey::kSlotCount);
  if (gadgets == nullptr) return nullptr;
  Object* radio = gadgets[grey::kMode.slot] = frame::make_gadget(sys, grey::kMode);
  Object* top = frame::end_panel(base, frame::vgroup(sys, {radio}));
  if (top != nullptr) {
    sys.method(radio, {MUIM_Notify, MUIA_Radio_Active, MUIV_EveryTime, reinterpret_cast<IPTR>(top), 3, MUIM_Set,
                       MUIA_Selected, TRUE});
  }
  return top;
}

ULONG PluginProcess(HostImage* image, PixelRect* rect, ULONG /*unused*/, CONST_STRPTR arguments, PluginBase* base) {
  const frame::Sys sys(base);
  sys.debug("Test\n");
  const frame::ImageView view(image, rect);
  if (!view) return 1;

  LONG mode;
  if (arguments != nullptr) {
    mode = mode_from_arguments(sys, arguments);
    base->gauge = nullptr;
  } else {
    mode = frame::read_option(base, sys, grey::kMode);
  }
  const grey::Kernels kernels = grey::choose_kernels();
  const grey::RowKernel kernel = mode == grey::kModeNormal ? kernels.average : kernels.weighted_rounded;

  const frame::WorkBuffer copy(sys, view.bytes());
  if (!copy) return 1;
  frame::set_gauge(base, sys, 0, "Sample Progress");
  frame::copy_image(sys, view, copy.data());
  grey::apply(view, copy.data(), kernel, [] {});
  return 1;
}

PLUGIN_VECTORS(PluginCreateGui, PluginProcess);
