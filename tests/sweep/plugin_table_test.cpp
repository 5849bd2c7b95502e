// The facts every plug-in shares, one table test each over every plug-in's
// row (tests/support/plugin_facts.h): a call without an image or without a
// working copy touches nothing, and a panel that cannot be built leaves nothing alive and the
// options at their initial values.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "catalog/plugins.h"
#include "frame/records.h"
#include "platform/host.h"
#include "support/plugin_facts.h"
#include "support/recording_host.h"

namespace {

using test_support::PluginFacts;

class PluginTable : public test_support::RecordingHost, public ::testing::WithParamInterface<PluginFacts> {
 protected:
  void SetUp() override {
    RecordingHost::SetUp();
    const std::string file = std::string(PLUGIN_DIR) + "/" + GetParam().key + ".plugin";
    // Every test target depends on the plug-ins: a missing one is a build fault.
    ASSERT_TRUE(std::filesystem::exists(file)) << file << " is missing";
    // A fixed clock: the random filters seed from it.
    struct DateStamp stamp {
      17000, 613, 1234
    };
    platform::set_clock(stamp);
    library_ = open(std::string(GetParam().key) + ".plugin");
    ASSERT_NE(library_, nullptr);
  }

  const frame::CallForms& forms() const { return catalog::row(GetParam().key).calls; }
  Object* build_panel() { return test_support::create_gui_in_form(forms(), library_, gauge_, target_); }
  ULONG run(HostImage* image, const PixelRect& rect) {
    return test_support::process_in_form(forms(), library_, image, rect);
  }

  Library* library_ = nullptr;
};

// No pixels, sizes that leave nothing to filter and sizes whose bytes do not
// fit all count as no image: the call answers 1, and neither the image nor
// the gauge is touched beyond what the row says.
TEST_P(PluginTable, NoImageTouchesNothing) {
  ASSERT_NE(build_panel(), nullptr);
  HostImage empty{0, 10, 10, 32, 5, 5, nullptr};
  EXPECT_EQ(run(&empty, {0, 0, 10, 10}), 1u);
  EXPECT_EQ(empty.pixels, nullptr);
  EXPECT_EQ(gauge_log(), GetParam().no_image) << "no pixels";

  test_support::TestImage image(4, 4);
  const std::vector<uint8_t> before = image.bytes();
  const std::pair<int32_t, int32_t> sizes[] = {{0, 4}, {4, 0}, {4, -1}, {-4, 4}, {70000, 70000}};
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    clear_gauge_log();
    HostImage odd = *image.record();
    odd.width = w;
    odd.height = h;
    EXPECT_EQ(run(&odd, {0, 0, 4, 4}), 1u);
    EXPECT_EQ(odd.pixels, image.record()->pixels);
    EXPECT_EQ(odd.width, w);
    EXPECT_EQ(gauge_log(), GetParam().no_image);
  }
  EXPECT_EQ(image.bytes(), before);
}

// Working memory the size of the image cannot be had: the image stays as it
// was, and the gauge shows what the row says a call without memory leaves. A
// filter that needs no memory filters all the same.
TEST_P(PluginTable, NoWorkingCopyTouchesNothing) {
  ASSERT_NE(build_panel(), nullptr);
  test_support::apply_settings(library_, GetParam().settings);
  test_support::TestImage image(12, 9, 4);
  const std::vector<uint8_t> before = image.bytes();
  platform::FaultPlan plan;
  plan.fail_allocations_above = 12 * 9 * kPixelBytes - 1;
  platform::set_faults(plan);
  EXPECT_EQ(run(image.record(), image.whole()), 1u);
  const long failed = platform::fault_counters().failed;
  platform::clear_faults();
  if (!GetParam().needs_memory) {
    EXPECT_EQ(failed, 0);
    EXPECT_NE(image.bytes(), before);
    return;
  }
  EXPECT_GT(failed, 0);
  EXPECT_EQ(image.bytes(), before);
  const std::vector<std::string> ready = {"0", "Ready"};
  switch (GetParam().no_memory) {
    case test_support::NoMemoryGauge::Untouched:
      EXPECT_TRUE(gauge_log().empty());
      break;
    case test_support::NoMemoryGauge::Ready:
      EXPECT_EQ(gauge_log(), ready);
      break;
    case test_support::NoMemoryGauge::Either:
      EXPECT_TRUE(gauge_log().empty() || gauge_log() == ready);
      break;
  }
}

// Each fault of the row makes PluginCreateGui answer null with nothing of the
// plug-in's alive and no notification sent; PluginProcess then works with the
// initial values, as it does when no panel was ever built.
TEST_P(PluginTable, APanelThatCannotBeBuilt) {
  test_support::TestImage reference(6, 5, 9);
  const std::vector<uint8_t> before = reference.bytes();
  EXPECT_EQ(run(reference.record(), reference.whole()), 1u);
  const std::vector<uint8_t> with_initial_values = reference.bytes();
  if (GetParam().initial_values_keep_image) {
    EXPECT_EQ(with_initial_values, before) << "the initial values changed the image";
  }

  // The objects a whole panel creates, the last of them its top group.
  platform::set_faults({});
  Object* top = build_panel();
  ASSERT_NE(top, nullptr);
  const long objects = platform::fault_counters().objects;
  platform::clear_faults();

  for (const test_support::PanelFault& fault : GetParam().panel_faults) {
    SCOPED_TRACE(fault.name);
    platform::FaultPlan plan;
    plan.fail_allocation = fault.allocation;
    plan.fail_object = fault.object == test_support::kTopGroup ? objects - 1 : fault.object;
    platform::set_faults(plan);
    const int changes = options_changed();
    const size_t alive = platform::mui::live_objects(library_);  // the whole panel, kept for the cleanup
    EXPECT_EQ(build_panel(), nullptr);
    const platform::FaultCounters counters = platform::fault_counters();
    platform::clear_faults();
    EXPECT_EQ(counters.failed, 1);
    if (fault.allocation == 0) {
      EXPECT_EQ(counters.objects, 0) << "objects made without a gadget array";
    }
    EXPECT_EQ(platform::mui::live_objects(library_), alive);
    EXPECT_EQ(options_changed(), changes);

    test_support::TestImage image(6, 5, 9);
    ASSERT_EQ(image.bytes(), before);
    EXPECT_EQ(run(image.record(), image.whole()), 1u);
    EXPECT_EQ(image.bytes(), with_initial_values);
  }
}

std::string name_of(const ::testing::TestParamInfo<PluginFacts>& info) { return info.param.key; }

}  // namespace

namespace test_support {
// gtest prints a row by its plug-in.
void PrintTo(const PluginFacts& row, std::ostream* out) { *out << row.key; }
}  // namespace test_support

namespace {

INSTANTIATE_TEST_SUITE_P(AllPlugins, PluginTable, ::testing::ValuesIn(test_support::plugin_facts()), name_of);

}  // namespace
