// negative.plugin with a crash where a test wants one: in PluginCreateGui
// (CRASH_IN_GUI) or in PluginProcess once the image is changed
// (CRASH_IN_PROCESS). The host must report either in one line and go on.
// The negative's own panel and process do the work; only the vector list is
// this file's.
#include <csignal>

#include "frame/plugin.h"

#pragma push_macro("PLUGIN_VECTORS")
#undef PLUGIN_VECTORS
#define PLUGIN_VECTORS(create_gui, process)
#include "../../filters/tone/negative.cpp"
#pragma pop_macro("PLUGIN_VECTORS")

namespace {

Object* CrashingCreateGui(Object* gauge, Object* target, PluginBase* base) {
#ifdef CRASH_IN_GUI
  std::raise(SIGSEGV);
#endif
  return PluginCreateGui(gauge, target, base);
}

ULONG CrashingProcess(HostImage* image, PixelRect* rect, PluginBase* base) {
  const ULONG result = PluginProcess(image, rect, base);
#ifdef CRASH_IN_PROCESS
  std::raise(SIGSEGV);
#endif
  return result;
}

}  // namespace

PLUGIN_VECTORS(CrashingCreateGui, CrashingProcess);
