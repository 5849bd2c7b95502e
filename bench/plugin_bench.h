// One benchmark row per plug-in: the plug-in is opened and its panel built as
// the host does it, the row's gadget settings are applied as a user would, and
// PluginProcess is timed through the platform on the whole 12-megapixel image.
//
// A row is one entry in bench/NAME_bench.cpp:
//
//   const bool registered = bench::register_plugin("BM_sobel", {.library = "sobel.plugin"});
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "frame/options.h"
#include "platform/types.h"

namespace bench {

// What a user does to an option's gadget before the timed calls: the value
// set on the attribute that holds the option's value.
struct GadgetSetting {
  frame::Option option;
  IPTR value;
};

struct PluginRow {
  std::string library;
  std::vector<GadgetSetting> settings = {};
  // The result depends on the input, so every call starts from the photograph
  // (copied outside the timed part). A filter such as negative that may run
  // on its own output leaves this off.
  bool fresh_input = false;
};

// The settings every row shares: real time in milliseconds, five repetitions
// of at least 0.4 s each (bench/peers keeps the best, as it does for the
// peers), which keeps the whole suite at about a minute.
benchmark::internal::Benchmark* configure(benchmark::internal::Benchmark* benchmark);

// Every row counts the image's bytes once per iteration, so bytes per second
// compare across rows whatever each one reads or writes.
void count_image_bytes(benchmark::State& state);

// Registers the row under `name` (BM_ and the plug-in's name); returns true so
// that a file can register at static initialisation.
bool register_plugin(const std::string& name, PluginRow row);

}  // namespace bench
