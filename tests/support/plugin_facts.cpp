#include "support/plugin_facts.h"

#include <gtest/gtest.h>

#include "filters/channel/permute.h"
#include "filters/channel/tint.h"
#include "filters/convolution/kernel_options.h"
#include "filters/edge/sobel_options.h"
#include "filters/median/median.h"
#include "platform/host.h"
#include "support/recording_host.h"

namespace test_support {

namespace {

const std::vector<std::string> kUntouched = {};
const std::vector<std::string> kReady = {"0", "Ready"};

// The faults every panel with a gadget array fails on.
std::vector<PanelFault> usual_faults(const char* first_gadget) {
  return {{"no gadget array", 0, -1}, {first_gadget, -1, 0}, {"no top group", -1, kTopGroup}};
}

std::vector<Setting> permutation(LONG red, LONG green, LONG blue, LONG invert_red, LONG invert_green,
                                 LONG invert_blue) {
  return {{permute::kTargets[0], red},          {permute::kTargets[1], green},
          {permute::kTargets[2], blue},         {permute::kInverts[0], invert_red},
          {permute::kInverts[1], invert_green}, {permute::kInverts[2], invert_blue}};
}

const std::vector<PanelFault> kPermutePanelFaults = {
    {"no gadget array", 0, -1}, {"no cycle", -1, 1}, {"no check mark", -1, 7}, {"no top group", -1, 12}};

std::vector<PluginFacts> make_facts() {
  return {
      {.key = "negative",
       .gauge = {"Negative Progress", "Negative Progress"},
       .no_image = kUntouched,
       .needs_memory = false},
      {.key = "greyscale",
       .gauge = {"Greyscale Progress", "Counting..."},
       .no_image = kUntouched,
       .panel_faults = {{"no gadget array", 0, -1}, {"no radio", -1, 0}}},
      // Started and never advanced or finished.
      {.key = "sample",
       .gauge = {"Sample Progress", nullptr, false},
       .no_image = kUntouched,
       .panel_faults = {{"no gadget array", 0, -1}, {"no radio", -1, 0}}},
      {.key = "kernel5",
       .gauge = {"Kernel5 Progress", "Kernel5 Progress"},
       .no_image = kUntouched,
       .panel_faults = usual_faults("no cell"),
       .settings = {{convolution::cell_option(7), 0, "1"}}},
      // Left as the last report left it.
      {.key = "kernel3",
       .gauge = {"Kernel3 Progress", "Counting...", false},
       .no_image = kUntouched,
       .panel_faults = usual_faults("no cell"),
       .settings = {{convolution::cell_option(1), 0, "1"}},
       .panel_debug = "Kernel3: notification done\n"},
      // The image copy failing leaves the gauge alone, a sample array failing
      // sets it to 0 and "Ready".
      {.key = "median",
       .gauge = {"Median Progress", "Counting..."},
       .no_image = kUntouched,
       .no_memory = NoMemoryGauge::Either,
       .initial_values_keep_image = true,
       .panel_faults = usual_faults("no slider"),
       .settings = {{median::kSize, 3}}},
      {.key = "ripple",
       .gauge = {"Ripple Progress", "Ripple Progress"},
       .no_image = kUntouched,
       .panel_faults = usual_faults("no slider")},
      {.key = "waves",
       .gauge = {"Waves Progress", "Waves Progress"},
       .no_image = kUntouched,
       .no_memory = NoMemoryGauge::Ready,
       .panel_faults = usual_faults("no slider")},
      {.key = "spread",
       .gauge = {"Spread Progress", "Spread Progress"},
       .no_image = kUntouched,
       .panel_faults = usual_faults("no slider")},
      {.key = "randomize",
       .gauge = {"Randomize Progress", "Randomize Progress"},
       .no_image = kUntouched,
       .panel_faults = usual_faults("no slider")},
      {.key = "permute",
       .gauge = {"Permute Progress", "Counting..."},
       .no_image = kUntouched,
       .initial_values_keep_image = true,
       .panel_faults = kPermutePanelFaults,
       .settings = permutation(2, 0, 1, 0, 1, 0)},
      {.key = "resize",
       .gauge = {"Permute Progress", "Counting..."},
       .no_image = kUntouched,
       .initial_values_keep_image = true,
       .panel_faults = kPermutePanelFaults,
       .settings = permutation(2, 2, 1, 1, 0, 0)},
      // The gauge ends at 0 and "Ready" on every path.
      {.key = "tint",
       .gauge = {"Tint", "Counting..."},
       .no_image = kReady,
       .no_memory = NoMemoryGauge::Ready,
       .initial_values_keep_image = true,
       .panel_faults =
           {{"no gadget array", 0, -1}, {"no slider", -1, 2}, {"no colour field", -1, 4}, {"no top group", -1, 6}},
       .settings = {{tint::kRedPercent, 60}, {tint::kGreenPercent, -35}, {tint::kBluePercent, 0}}},
      {.key = "sobel",
       .gauge = {"Sobel Progress", "Sobel Progress"},
       .no_image = kUntouched,
       .panel_faults = usual_faults("no radio"),
       .settings = {{sobel::kMode, sobel::kHorizontal}}},
  };
}

}  // namespace

std::vector<std::string> progress_log(const GaugeTexts& texts, const std::vector<int>& reports) {
  std::vector<std::string> out = {"0", texts.start};
  for (int value : reports) {
    out.push_back(std::to_string(value));
    out.emplace_back(texts.report);
  }
  if (texts.finish) {
    out.emplace_back("0");
    out.emplace_back("Ready");
  }
  return out;
}

const std::vector<PluginFacts>& plugin_facts() {
  static const std::vector<PluginFacts> facts = make_facts();
  return facts;
}

const PluginFacts& facts(std::string_view key) {
  for (const PluginFacts& row : plugin_facts()) {
    if (row.key == key) return row;
  }
  ADD_FAILURE() << "no facts for " << key;
  return plugin_facts().front();
}

Object* create_gui_in_form(const frame::CallForms& forms, Library* library, Object* gauge, Object* target) {
  if (forms.gui == frame::GuiForm::NoTarget) return platform::call_native<Object*>(library, LVO_PluginCreateGui, gauge);
  return platform::call_native<Object*>(library, LVO_PluginCreateGui, gauge, target);
}

ULONG process_in_form(const frame::CallForms& forms, Library* library, HostImage* image, PixelRect rect, LONG flag,
                      CONST_STRPTR arguments) {
  switch (forms.process) {
    case frame::ProcessForm::ArgString:
      return platform::call_native<ULONG>(library, LVO_PluginProcess, image, &rect, ULONG{0}, arguments);
    case frame::ProcessForm::Flag: {
      int unread = 0;
      return platform::call_native<ULONG>(library, LVO_PluginProcess, image, &rect, flag, static_cast<APTR>(&unread));
    }
    case frame::ProcessForm::Common:
      break;
  }
  return platform::call_native<ULONG>(library, LVO_PluginProcess, image, &rect);
}

void apply_settings(const Library* library, const std::vector<Setting>& settings) {
  for (const Setting& setting : settings) {
    if (setting.text != nullptr) {
      platform::mui::user_set(gadget(library, setting.option), MUIA_String_Contents,
                              reinterpret_cast<IPTR>(setting.text));
    } else {
      user_set(library, setting.option, setting.value);
    }
  }
}

}  // namespace test_support
