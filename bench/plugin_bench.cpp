#include "bench/plugin_bench.h"

#include <utility>

#include "bench/bench_image.h"
#include "frame/records.h"
#include "platform/host.h"

namespace bench {

namespace {

// The host's side of one plug-in: the library, its gauge and notify target,
// and its panel, held for one benchmark and given back in order.
class OpenPlugin {
 public:
  explicit OpenPlugin(const std::string& name) {
    platform::add_plugin_dir(BENCH_PLUGIN_DIR);
    library_ = platform::open_library(name);
    if (library_ == nullptr) {
      error_ = platform::last_error();
      return;
    }
    gauge_ = platform::mui::new_gauge();
    target_ = platform::mui::new_notify_target([](Object*, const IPTR*) -> IPTR { return 0; });
    if (platform::native_vector(library_, LVO_PluginCreateGui) == nullptr ||
        platform::call_native<Object*>(library_, LVO_PluginCreateGui, gauge_, target_) == nullptr) {
      error_ = name + ": no panel";
    }
  }

  ~OpenPlugin() {
    if (library_ != nullptr) {
      platform::close_library(library_);
      platform::expunge_library(library_);
    }
    platform::mui::dispose(gauge_);
    platform::mui::dispose(target_);
  }

  OpenPlugin(const OpenPlugin&) = delete;
  OpenPlugin& operator=(const OpenPlugin&) = delete;

  const std::string& error() const { return error_; }

  // The gadget of a slot, or null when the panel has no such live gadget.
  Object* gadget(int slot) const {
    PanelFields fields{};
    if (!panel_fields(library_, &fields) || *fields.gadgets == nullptr || slot < 0 || slot >= *fields.gadgetCount) {
      return nullptr;
    }
    return (*fields.gadgets)[slot];
  }

  ULONG process(HostImage* image, PixelRect* rect) {
    return platform::call_native<ULONG>(library_, LVO_PluginProcess, image, rect);
  }

 private:
  Library* library_ = nullptr;
  Object* gauge_ = nullptr;
  Object* target_ = nullptr;
  std::string error_;
};

void run_plugin(benchmark::State& state, const PluginRow& row) {
  BenchImage& image = BenchImage::get();
  image.restore();
  OpenPlugin plugin(row.library);
  if (!plugin.error().empty()) {
    state.SkipWithError(plugin.error().c_str());
    return;
  }
  for (const GadgetSetting& setting : row.settings) {
    Object* gadget = plugin.gadget(setting.option.slot);
    if (gadget == nullptr) {
      state.SkipWithError(("no gadget in slot " + std::to_string(setting.option.slot)).c_str());
      return;
    }
    platform::mui::user_set(gadget, frame::value_attribute(setting.option.kind), setting.value);
  }
  for (auto _ : state) {
    if (row.fresh_input) {
      state.PauseTiming();
      image.restore();
      state.ResumeTiming();
    }
    // Built anew each call: the host hands over its own record, and a plug-in
    // may rewrite it.
    HostImage record = image.host_image();
    PixelRect rect{0, 0, kImageWidth, kImageHeight};
    benchmark::DoNotOptimize(plugin.process(&record, &rect));
    benchmark::ClobberMemory();
  }
  count_image_bytes(state);
}

}  // namespace

benchmark::internal::Benchmark* configure(benchmark::internal::Benchmark* benchmark) {
  return benchmark->UseRealTime()->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.2)->MinTime(0.4)->Repetitions(5);
}

void count_image_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kImageBytes));
}

bool register_plugin(const std::string& name, PluginRow row) {
  configure(benchmark::RegisterBenchmark(name.c_str(),
                                         [row = std::move(row)](benchmark::State& state) { run_plugin(state, row); }));
  return true;
}

}  // namespace bench
