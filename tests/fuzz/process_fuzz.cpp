// PluginProcess of one plug-in (FUZZ_PLUGIN) under fuzzed input: the image
// size (within a cap) and pixels, the rectangle, every gadget value as a user
// would set it (the text typed into string fields included), the argument
// string, the flag, the date stamp, and an allocation that fails. The plug-in
// is opened and its panel built once; after every input the platform must be
// as before: no block of the plug-in's beyond those it had, walls intact, no
// misuse.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/plugins.h"
#include "frame/records.h"
#include "platform/host.h"

namespace {

namespace mui = platform::mui;

constexpr int32_t kMaxSide = 48;
constexpr int kNotBuilt = 75;  // the replay test counts it as skipped (libFuzzer uses 77)
const std::string kName = std::string(FUZZ_PLUGIN) + ".plugin";
constexpr frame::CallForms kForms = catalog::row(FUZZ_PLUGIN).calls;
constexpr bool kNoTarget = kForms.gui == frame::GuiForm::NoTarget;
constexpr bool kArgString = kForms.process == frame::ProcessForm::ArgString;
constexpr bool kFlag = kForms.process == frame::ProcessForm::Flag;

Library* g_library = nullptr;
Object* g_gauge = nullptr;
Object* g_target = nullptr;
size_t g_blocks = 0;  // the plug-in's own blocks once its panel is built

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", kName.c_str(), why.c_str());
  std::abort();
}

void check_platform(const char* when) {
  for (const std::string& wall : platform::check_walls()) fail(std::string(when) + ": " + wall);
  for (const std::string& error : platform::errors()) fail(std::string(when) + ": platform: " + error);
}

std::vector<Object*> gadgets() {
  PanelFields fields{};
  if (!panel_fields(g_library, &fields) || *fields.gadgets == nullptr) return {};
  return std::vector<Object*>(*fields.gadgets, *fields.gadgets + *fields.gadgetCount);
}

// Each gadget of the panel, set from the input as a user would set it.
void set_gadgets(FuzzedDataProvider& in) {
  for (Object* gadget : gadgets()) {
    if (gadget == nullptr || !in.ConsumeBool()) continue;
    const auto value = [&](Tag attribute) { return mui::get(gadget, attribute).value_or(0); };
    switch (mui::kind(gadget)) {
      case mui::Kind::Slider:
        mui::user_set(gadget, MUIA_Numeric_Value,
                      static_cast<IPTR>(in.ConsumeIntegralInRange<LONG>(static_cast<LONG>(value(MUIA_Numeric_Min)),
                                                                        static_cast<LONG>(value(MUIA_Numeric_Max)))));
        break;
      case mui::Kind::Radio:
      case mui::Kind::Cycle: {
        const size_t count = mui::entries(gadget).size();
        if (count == 0) break;
        const Tag active = mui::kind(gadget) == mui::Kind::Radio ? MUIA_Radio_Active : MUIA_Cycle_Active;
        mui::user_set(gadget, active, in.ConsumeIntegralInRange<size_t>(0, count - 1));
        break;
      }
      case mui::Kind::Image:
        mui::user_set(gadget, MUIA_Selected, in.ConsumeBool() ? TRUE : FALSE);
        break;
      case mui::Kind::String: {
        mui::user_clear(gadget);
        for (char c : in.ConsumeRandomLengthString(24)) mui::user_type(gadget, c);
        mui::user_return(gadget);
        break;
      }
      default:
        break;
    }
  }
}

ULONG process(HostImage* image, PixelRect rect, LONG flag, const std::string* args) {
  if (kArgString) {
    return platform::call_native<ULONG>(g_library, LVO_PluginProcess, image, &rect, ULONG{0},
                                        static_cast<CONST_STRPTR>(args != nullptr ? args->c_str() : nullptr));
  }
  if (kFlag) {
    int unread = 0;
    return platform::call_native<ULONG>(g_library, LVO_PluginProcess, image, &rect, flag, static_cast<APTR>(&unread));
  }
  return platform::call_native<ULONG>(g_library, LVO_PluginProcess, image, &rect);
}

size_t blocks_of_plugin() {
  size_t count = 0;
  for (const platform::BlockInfo& block : platform::live_blocks()) count += block.owner == kName ? 1 : 0;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::filesystem::exists(std::string(PLUGIN_DIR) + "/" + kName)) {
    std::fprintf(stderr, "%s is not built yet\n", kName.c_str());
    std::exit(kNotBuilt);
  }
  platform::add_plugin_dir(PLUGIN_DIR);
  g_library = platform::open_library(kName);
  if (g_library == nullptr) fail("cannot open: " + platform::last_error());
  g_gauge = mui::new_gauge();
  g_target = mui::new_notify_target([](Object*, const IPTR*) -> IPTR { return 0; });
  const Object* top = kNoTarget ? platform::call_native<Object*>(g_library, LVO_PluginCreateGui, g_gauge)
                                : platform::call_native<Object*>(g_library, LVO_PluginCreateGui, g_gauge, g_target);
  if (top == nullptr) fail("no panel");
  g_blocks = blocks_of_plugin();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int32_t width = in.ConsumeIntegralInRange<int32_t>(1, kMaxSide);
  const int32_t height = in.ConsumeIntegralInRange<int32_t>(1, kMaxSide);
  // Any rectangle inside the image, empty ones included.
  const int32_t left = in.ConsumeIntegralInRange<int32_t>(0, width);
  const int32_t top = in.ConsumeIntegralInRange<int32_t>(0, height);
  const PixelRect rect{left, top, in.ConsumeIntegralInRange<int32_t>(left, width),
                       in.ConsumeIntegralInRange<int32_t>(top, height)};
  const LONG flag = in.ConsumeIntegral<LONG>();
  const bool with_args = in.ConsumeBool();
  const std::string args = in.ConsumeRandomLengthString(40);
  struct DateStamp stamp {};
  stamp.ds_Days = in.ConsumeIntegralInRange<LONG>(0, 40000);
  stamp.ds_Minute = in.ConsumeIntegralInRange<LONG>(0, 24 * 60 - 1);
  stamp.ds_Tick = in.ConsumeIntegralInRange<LONG>(0, 60 * TICKS_PER_SECOND - 1);
  platform::set_clock(stamp);
  const long fail_at = in.ConsumeBool() ? in.ConsumeIntegralInRange<long>(0, 8) : -1;
  set_gadgets(in);

  const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * kPixelBytes;
  auto* pixels = static_cast<uint8_t*>(AllocVec(static_cast<ULONG>(bytes), MEMF_ANY, platform::sys_base()));
  const std::vector<uint8_t> noise = in.ConsumeBytes<uint8_t>(bytes);
  if (!noise.empty()) std::memcpy(pixels, noise.data(), noise.size());
  std::memset(pixels + noise.size(), 0x5A, bytes - noise.size());
  HostImage image{0, width, height, 32, width / 2, height / 2, pixels};

  platform::FaultPlan plan;
  plan.fail_allocation = fail_at;
  platform::set_faults(plan);
  const ULONG result = process(&image, rect, flag, with_args ? &args : nullptr);
  platform::clear_faults();
  if (result != 1) fail("PluginProcess returned " + std::to_string(result));

  // A buffer the plug-in installed is the host's from now on.
  if (image.pixels != pixels) platform::adopt_block(image.pixels);
  FreeVec(image.pixels, platform::sys_base());
  if (blocks_of_plugin() != g_blocks) fail("PluginProcess kept memory past its return");
  check_platform("after PluginProcess");
  return 0;
}
