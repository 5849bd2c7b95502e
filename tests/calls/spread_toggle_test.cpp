// "Both Sizes" cleared and selected again re-adds each slider's link behind
// its OptionsChanged notification, so a host that reads the panel while its
// OptionsChanged handler runs sees the partner slider's old value. Hosts act
// on OptionsChanged after the toolkit call that caused it returns: then both
// sliders agree, however often the check mark is toggled.
#include <gtest/gtest.h>

#include <vector>

#include "frame/records.h"
#include "platform/host.h"

namespace {

TEST(SpreadBothSizes, OptionsChangedIsActedOnAfterTheCallReturns) {
  platform::reset();
  platform::clear_plugin_dirs();
  platform::add_plugin_dir(PLUGIN_DIR);
  Object* gauge = platform::mui::new_gauge();
  Object* x = nullptr;
  Object* y = nullptr;
  std::vector<std::pair<IPTR, IPTR>> inside;  // (x, y) read while the handler runs
  long pending = 0;
  Object* target = platform::mui::new_notify_target([&](Object*, const IPTR* message) -> IPTR {
    if (message[0] != OptionsChanged) return 0;
    ++pending;
    inside.emplace_back(*platform::mui::get(x, MUIA_Numeric_Value), *platform::mui::get(y, MUIA_Numeric_Value));
    return 0;
  });
  Library* library = platform::open_library("spread.plugin");
  ASSERT_NE(library, nullptr) << platform::last_error();
  ASSERT_NE(platform::call_native<Object*>(library, LVO_PluginCreateGui, gauge, target), nullptr);
  const auto* base = reinterpret_cast<const PluginBase76*>(library);
  x = base->gadgets[0];
  y = base->gadgets[1];
  Object* both = base->gadgets[2];

  for (IPTR round = 0; round < 6; ++round) {
    SCOPED_TRACE("toggle " + std::to_string(round));
    platform::mui::user_set(both, MUIA_Selected, FALSE);
    platform::mui::user_set(both, MUIA_Selected, TRUE);
    const IPTR value = 10 + round * 7;
    inside.clear();
    pending = 0;
    platform::mui::user_set(x, MUIA_Numeric_Value, value);
    // Exactly one OptionsChanged, from the slider the user moved.
    ASSERT_EQ(pending, 1);
    // Acted on now, after the call: both sliders hold the new value.
    EXPECT_EQ(*platform::mui::get(x, MUIA_Numeric_Value), value);
    EXPECT_EQ(*platform::mui::get(y, MUIA_Numeric_Value), value);
    // The trap: inside the handler the partner still held its old value.
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_EQ(inside[0].first, value);
    EXPECT_NE(inside[0].second, value);
  }
  platform::close_library(library);
  platform::expunge_library(library);
  platform::mui::dispose(gauge);
  platform::mui::dispose(target);
  EXPECT_TRUE(platform::errors().empty());
  platform::reset();
}

}  // namespace
