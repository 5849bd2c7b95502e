// The run record: what a run did to an image, as a list of steps, each a
// plug-in with its settings, rectangle, flag, argument string and clock. It
// is the one format of presets (plughost apply --preset / --save-preset) and
// of the web page's presets and history; docs/run-record.md describes it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame/records.h"
#include "host/engine/panel.h"

namespace plughost {

constexpr int kRunRecordVersion = 1;

// One --set, as NAME and VALUE; in a saved record VALUE is what the gadget
// read back right after it was set.
struct StepSetting {
  std::string name;
  std::string value;
  bool operator==(const StepSetting&) const = default;
};

struct RunStep {
  std::string plugin;  // "median", "median.plugin" or a path; saved as the library's file name
  // The library's version and revision; known once it was opened.
  std::optional<int> version;
  std::optional<int> revision;
  std::vector<StepSetting> settings;          // in the order a user made them
  std::optional<PixelRect> rect;              // none: the whole image
  std::optional<std::string> args;            // the argument string of the long form
  std::optional<LONG> flag;                   // none: the default, 1
  std::optional<struct DateStamp> datestamp;  // none: the real clock
};

struct RunRecord {
  std::vector<RunStep> steps;
};

nlohmann::ordered_json to_json(const RunRecord& record);
// Throws UsageError naming the step and field at fault ("step 2: rect: ...").
RunRecord run_record_from_json(const nlohmann::json& document);
// The file's record; UsageError names the file.
RunRecord read_run_record(const std::string& path);
std::string run_record_text(const RunRecord& record);

// A gadget's value as --set takes it back: a slider's number, the entry text
// of a radio or cycle, on/off, a string field's contents.
std::string value_text(const PanelNode& gadget);

// "step 2 (median.plugin): " for a step of several, nothing for a single one.
std::string step_prefix(const RunRecord& record, size_t index);

}  // namespace plughost
