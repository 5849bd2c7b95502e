// One row of facts per plug-in, as its tests know them, written here apart
// from the plug-ins' own tables so that a wrong row in either is caught: the
// texts its gauge shows, what a call without an image leaves on the gauge,
// what a call without working memory leaves there, the faults that keep its
// panel from being built, and the settings the failure sweep runs it with.
// The table tests (tests/sweep) run every row; the plug-ins' own tests build
// their expected gauge logs from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frame/declaration.h"
#include "frame/options.h"
#include "platform/types.h"

namespace test_support {

// The gauge's texts: the one it is reset with, the one of every report, and
// whether a run ends with 0 and "Ready".
struct GaugeTexts {
  const char* start;
  const char* report;
  bool finish = true;
};

// The gauge log of a run: the reset to 0, every report, and the finish.
std::vector<std::string> progress_log(const GaugeTexts& texts, const std::vector<int>& reports);

// What the gauge shows after a call whose working memory could not be had.
enum class NoMemoryGauge { Untouched, Ready, Either };

// A panel that cannot be built: the Nth allocation or the Nth object
// creation of PluginCreateGui fails (-1: none). kTopGroup is the last object
// the panel creates.
inline constexpr long kTopGroup = -2;
struct PanelFault {
  const char* name;
  long allocation;
  long object;
};

// A user's setting of one option: a number, or for a field a text.
struct Setting {
  frame::Option option;
  LONG value = 0;
  const char* text = nullptr;
};

struct PluginFacts {
  const char* key;
  GaugeTexts gauge;
  std::vector<std::string> no_image = {};  // the gauge after a call without an image
  NoMemoryGauge no_memory = NoMemoryGauge::Untouched;
  bool needs_memory = true;                   // false: every call with an image filters it
  bool initial_values_keep_image = false;     // the options' initial values change no pixel
  std::vector<PanelFault> panel_faults = {};  // empty: the panel is built whatever fails
  std::vector<Setting> settings = {};         // what the sweep sets besides moving every gadget
  const char* panel_debug = "";               // the debug output of building the panel
};

const std::vector<PluginFacts>& plugin_facts();
const PluginFacts& facts(std::string_view key);

// The plug-in's vectors called in the forms it declares.
Object* create_gui_in_form(const frame::CallForms& forms, Library* library, Object* gauge, Object* target);
ULONG process_in_form(const frame::CallForms& forms, Library* library, HostImage* image, PixelRect rect, LONG flag = 1,
                      CONST_STRPTR arguments = nullptr);

// Applies the settings to the plug-in's panel, as a user would.
void apply_settings(const Library* library, const std::vector<Setting>& settings);

}  // namespace test_support
