// The failure sweep of every plug-in: open, PluginCreateGui, the options set
// through the panel, every PluginProcess variant and close, run again with
// each allocation, each OpenLibrary and each object creation failing in turn.
// Every call must end either as it ends without a fault or as its plug-in says
// a failure ends (image untouched, gauge untouched or left at 0 and "Ready"),
// and nothing may be left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "catalog/plugins.h"
#include "frame/records.h"
#include "platform/host.h"
#include "support/failure_sweep.h"
#include "support/plugin_facts.h"
#include "support/recording_host.h"

namespace {

namespace mui = platform::mui;
using test_support::FaultKind;

using frame::ProcessForm;

using test_support::NoMemoryGauge;
using PluginRow = test_support::PluginFacts;

enum class Area { Whole, Inner, Empty, NoImage };

// One PluginProcess of the scenario, in order. The options are set through
// the panel after the first call.
struct Call {
  const char* label;
  Area area;
  LONG flag = 1;
  const char* args = nullptr;
  int fallback = -1;      // a call whose outcome may stand in (the string's mode not taken)
  bool settings = false;  // the row's settings are made before the call
};

std::vector<Call> calls_of(const PluginRow& row) {
  const ProcessForm form = catalog::row(row.key).calls.process;
  std::vector<Call> calls = {
      {"defaults, whole image", Area::Whole},    {"options, whole image", Area::Whole},
      {"options, inner rectangle", Area::Inner}, {"options, empty rectangle", Area::Empty},
      {"options, no image", Area::NoImage},
  };
  if (!row.settings.empty()) {
    calls.push_back({.label = "settings, whole image", .area = Area::Whole, .settings = true});
    calls.push_back({"settings, inner rectangle", Area::Inner});
  }
  if (form == ProcessForm::ArgString) {
    const int rejected = static_cast<int>(calls.size()) + 1;
    calls.push_back({"argument string MODE=1", Area::Whole, 1, "MODE=1", rejected});
    calls.push_back({"argument string rejected", Area::Whole, 1, "MODE=x"});
    calls.push_back({"no argument string after one", Area::Inner});
  }
  if (form == ProcessForm::Flag) {
    calls.push_back({"flag 7", Area::Inner, 7});
    calls.push_back({"flag 0", Area::Inner, 0});
  }
  return calls;
}

constexpr int32_t kWidth = 13;
constexpr int32_t kHeight = 9;
constexpr size_t kBytes = size_t{kWidth} * kHeight * kPixelBytes;

std::optional<ULONG> block_size(const void* address) {
  for (const platform::BlockInfo& block : platform::live_blocks()) {
    if (block.address == address) return block.size;
  }
  return std::nullopt;
}

// What one call left: its result, the image record, the pixels it describes
// and the gauge calls.
struct Outcome {
  ULONG result = 0;
  HostImage record{};
  std::vector<uint8_t> bytes;
  std::vector<std::string> gauge;
};

bool same_picture(const Outcome& a, const Outcome& b) {
  const HostImage& x = a.record;
  const HostImage& y = b.record;
  return x.magic == y.magic && x.width == y.width && x.height == y.height && x.depth == y.depth &&
         x.halfWidth == y.halfWidth && x.halfHeight == y.halfHeight && (x.pixels == nullptr) == (y.pixels == nullptr) &&
         a.bytes == b.bytes;
}

std::string describe(const std::vector<std::string>& log) {
  std::string out;
  for (const std::string& entry : log) out += (out.empty() ? "" : ", ") + entry;
  return "{" + out + "}";
}

// The host's picture. Its block is allocated once, before any fault is
// planned (the host's allocations count as well); a plug-in that installs a
// buffer of its own hands it over, and that buffer is used from then on.
class Picture {
 public:
  Picture() : original_(kBytes) {
    std::mt19937 random(20261221);
    for (uint8_t& byte : original_) byte = static_cast<uint8_t>(random());
    block_ = static_cast<uint8_t*>(AllocVec(kBytes, MEMF_ANY, platform::sys_base()));
  }
  ~Picture() { FreeVec(block_, platform::sys_base()); }
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  HostImage* fresh(bool with_pixels) {
    record_ = {0, kWidth, kHeight, 32, kWidth / 2, kHeight / 2, with_pixels ? block_ : nullptr};
    std::memcpy(block_, original_.data(), kBytes);
    return &record_;
  }

  // The record as the call left it; a new buffer is adopted.
  Outcome take(ULONG result) {
    Outcome out{result, record_, {}, {}};
    if (record_.pixels != nullptr && record_.pixels != block_) {
      platform::adopt_block(record_.pixels);
      const std::optional<ULONG> size = block_size(record_.pixels);
      if (!size || *size < kBytes) {
        ADD_FAILURE() << "the image record points to a buffer that is not a live block of the image's size";
        return out;
      }
      block_ = record_.pixels;
    }
    if (record_.pixels == nullptr || record_.width <= 0 || record_.height <= 0) return out;
    const uint64_t described = uint64_t(record_.width) * uint64_t(record_.height) * kPixelBytes;
    if (described > block_size(record_.pixels).value_or(0)) {
      ADD_FAILURE() << "the image record describes " << described << " bytes, more than its buffer holds";
      return out;
    }
    out.bytes.assign(record_.pixels, record_.pixels + described);
    return out;
  }

  Outcome untouched(bool with_pixels) const {
    Outcome out;
    out.record = {0, kWidth, kHeight, 32, kWidth / 2, kHeight / 2, with_pixels ? block_ : nullptr};
    if (with_pixels) out.bytes = original_;
    return out;
  }

 private:
  std::vector<uint8_t> original_;
  uint8_t* block_ = nullptr;
  HostImage record_{};
};

PixelRect rect_of(Area area) {
  switch (area) {
    case Area::Inner:
      return {2, 1, kWidth - 3, kHeight - 2};
    case Area::Empty:
      return {4, 3, 4, 7};
    case Area::Whole:
    case Area::NoImage:
      break;
  }
  return {0, 0, kWidth, kHeight};
}

Object* stored_gauge(const Library* library) {
  PanelFields fields{};
  return panel_fields(library, &fields) ? *fields.gauge : nullptr;
}

// Moves every option gadget away from its initial value, as a user would:
// the next entry of a radio or cycle, the other end of a slider, the other
// state of a check mark, "2" typed into a field.
void move_every_gadget(const Library* library) {
  for (Object* gadget : test_support::gadgets(library)) {
    if (gadget == nullptr || !mui::is_live(gadget)) continue;
    const auto value = [&](Tag attribute) { return mui::get(gadget, attribute).value_or(0); };
    switch (mui::kind(gadget)) {
      case mui::Kind::Slider: {
        const LONG max = static_cast<LONG>(value(MUIA_Numeric_Max));
        const LONG now = static_cast<LONG>(value(MUIA_Numeric_Value));
        mui::user_set(gadget, MUIA_Numeric_Value, static_cast<IPTR>(now != max ? max : value(MUIA_Numeric_Min)));
        break;
      }
      case mui::Kind::Radio: {
        const size_t count = mui::entries(gadget).size();
        if (count > 1) mui::user_set(gadget, MUIA_Radio_Active, (value(MUIA_Radio_Active) + 1) % count);
        break;
      }
      case mui::Kind::Cycle: {
        const size_t count = mui::entries(gadget).size();
        if (count > 1) mui::user_set(gadget, MUIA_Cycle_Active, (value(MUIA_Cycle_Active) + 1) % count);
        break;
      }
      case mui::Kind::Image:
        mui::user_set(gadget, MUIA_Selected, value(MUIA_Selected) != 0 ? FALSE : TRUE);
        break;
      case mui::Kind::String:
        mui::user_clear(gadget);
        mui::user_type(gadget, '2');
        mui::user_return(gadget);
        break;
      default:
        break;
    }
  }
}

class PluginSweep : public test_support::RecordingHost,
                    public ::testing::WithParamInterface<std::tuple<PluginRow, FaultKind>> {
 protected:
  void SetUp() override {
    RecordingHost::SetUp();
    // A fixed clock: the random filters seed from it.
    struct DateStamp stamp {};
    stamp.ds_Days = 17000;
    stamp.ds_Minute = 613;
    stamp.ds_Tick = 1234;
    platform::set_clock(stamp);
  }

  struct Run {
    bool opened = false;
    bool panel = false;
    std::string panel_debug;  // what building the panel wrote to the debug output
    std::vector<Outcome> outcomes;
    std::vector<bool> gauge_held;  // a gauge was in the base before the call
  };

  Object* create_panel(Library* library, const frame::CallForms& forms) {
    return test_support::create_gui_in_form(forms, library, gauge_, target_);
  }

  ULONG process_call(Library* library, const frame::CallForms& forms, HostImage* image, PixelRect rect,
                     const Call& call) {
    return test_support::process_in_form(forms, library, image, rect, call.flag, call.args);
  }

  // The whole scenario once; `options` false leaves the panel as built.
  Run run(const PluginRow& row, const std::vector<Call>& calls, Picture& picture, bool options) {
    Run out;
    Library* library = platform::open_library(std::string(row.key) + ".plugin");
    if (library == nullptr) return out;
    out.opened = true;
    debug_.clear();
    out.panel = create_panel(library, catalog::row(row.key).calls) != nullptr;
    out.panel_debug = debug_;
    for (size_t i = 0; i < calls.size(); ++i) {
      if (i == 1 && options && out.panel) move_every_gadget(library);
      if (calls[i].settings && options && out.panel) test_support::apply_settings(library, row.settings);
      const Call& call = calls[i];
      HostImage* image = picture.fresh(call.area != Area::NoImage);
      out.gauge_held.push_back(stored_gauge(library) != nullptr);
      clear_gauge_log();
      const ULONG result = process_call(library, catalog::row(row.key).calls, image, rect_of(call.area), call);
      out.outcomes.push_back(picture.take(result));
      out.outcomes.back().gauge = gauge_log();
    }
    test_support::close_and_expunge(library);
    return out;
  }
};

TEST_P(PluginSweep, EveryFaultEndsInADocumentedOutcome) {
  const PluginRow& row = std::get<0>(GetParam());
  const FaultKind kind = std::get<1>(GetParam());
  const std::string file = std::string(PLUGIN_DIR) + "/" + row.key + ".plugin";
  // Every test target depends on the plug-ins: a missing one is a build fault.
  ASSERT_TRUE(std::filesystem::exists(file)) << file << " is missing";

  const std::vector<Call> calls = calls_of(row);
  Picture picture;
  const Run with_options = run(row, calls, picture, true);
  const Run with_defaults = run(row, calls, picture, false);
  ASSERT_TRUE(with_options.opened && with_options.panel) << platform::last_error();
  for (const Outcome& outcome : with_options.outcomes) ASSERT_EQ(outcome.result, 1u);

  std::vector<std::vector<std::string>> failure_logs;
  if (row.no_memory != NoMemoryGauge::Ready) failure_logs.push_back({});
  if (row.no_memory != NoMemoryGauge::Untouched) failure_logs.push_back({"0", "Ready"});

  const auto scenario = [&](long) {
    const Run got = run(row, calls, picture, true);
    if (!got.opened) return;
    EXPECT_EQ(got.panel_debug, got.panel ? row.panel_debug : "");
    // Without a panel the options stay at their initial values.
    const Run& reference = got.panel ? with_options : with_defaults;
    for (size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(calls[i].label);
      const Outcome& outcome = got.outcomes[i];
      EXPECT_EQ(outcome.result, 1u);
      const Outcome& done = reference.outcomes[i];
      const bool as_done = same_picture(outcome, done);
      const bool as_fallback = calls[i].fallback >= 0 && same_picture(outcome, reference.outcomes[calls[i].fallback]);
      const bool untouched = same_picture(outcome, picture.untouched(calls[i].area != Area::NoImage));
      EXPECT_TRUE(as_done || as_fallback || untouched) << "the image is neither filtered nor untouched";
      // A filter without working memory cannot fail to filter.
      if (!row.needs_memory) {
        EXPECT_TRUE(as_done) << "the image is not filtered";
      }

      std::vector<std::vector<std::string>> allowed;
      if (!got.gauge_held[i]) {
        allowed.push_back({});
      } else {
        if (as_done) allowed.push_back(done.gauge);
        if (as_fallback) allowed.push_back(reference.outcomes[calls[i].fallback].gauge);
        if (untouched) allowed.insert(allowed.end(), failure_logs.begin(), failure_logs.end());
      }
      EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), outcome.gauge) != allowed.end())
          << "gauge " << describe(outcome.gauge) << (as_done ? ", the image filtered" : ", the image untouched");
    }
  };
  const auto clean = [&] {
    EXPECT_EQ(platform::find_library(std::string(row.key) + ".plugin"), nullptr);
    for (const platform::LeakReport& leak : platform::leak_reports()) {
      ADD_FAILURE() << leak.library << " left " << leak.blocks << " blocks, " << leak.objects << " objects, "
                    << leak.open_libraries.size() << " opens";
    }
    for (const std::string& wall : platform::check_walls()) ADD_FAILURE() << wall;
    for (const std::string& error : platform::errors()) ADD_FAILURE() << "platform: " << error;
    EXPECT_EQ(platform::live_blocks().size(), 1u);        // the picture
    EXPECT_EQ(platform::mui::live_objects(nullptr), 2u);  // the gauge and the notify target
    platform::clear_leak_reports();
    platform::clear_errors();
  };
  const test_support::SweepResult result = test_support::run_failure_sweep(kind, scenario, clean);
  EXPECT_GT(result.steps, 0);
  std::printf("%s: %ld %s sweep steps\n", row.key, result.steps, test_support::fault_kind_name(kind));
}

std::string name_of(const ::testing::TestParamInfo<std::tuple<PluginRow, FaultKind>>& info) {
  const FaultKind kind = std::get<1>(info.param);
  return std::string(std::get<0>(info.param).key) + "_" +
         (kind == FaultKind::Allocation ? "Allocation"
          : kind == FaultKind::Open     ? "Open"
                                        : "Object");
}

INSTANTIATE_TEST_SUITE_P(AllPlugins, PluginSweep,
                         ::testing::Combine(::testing::ValuesIn(test_support::plugin_facts()),
                                            ::testing::Values(FaultKind::Allocation, FaultKind::Open,
                                                              FaultKind::Object)),
                         name_of);

}  // namespace
