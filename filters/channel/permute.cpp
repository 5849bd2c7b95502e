// Permute: red, green and blue of every pixel of the rectangle rebuilt from
// its source channels, routed by three cycles and inverted per output channel
// by three check marks; alpha is copied. The panel and the filter are the
// piece shared with resize.plugin.
#include "permutation.h"

Object* PluginCreateGui(Object* gauge, Object* target, PluginBase* base) {
  return permute::create_gui(gauge, target, base);
}

ULONG PluginProcess(HostImage* image, PixelRect* rect, PluginBase* base) {
  const frame::ImageView view(image, rect);
  if (view) permute::process_in_place(view, base);
  return 1;
}

PLUGIN_VECTORS(PluginCreateGui, PluginProcess);
