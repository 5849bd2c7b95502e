/*
 * Implements the picture, gauge and panel helpers and the test fixture that plug-in tests share.
 * SetUp resets the platform and builds a gauge and a notify target whose callbacks append to the
 * fixture's logs, so what a plug-in sends them during create_gui or process can be compared
 * afterwards. The opened_ list ties open, close and TearDown together: it holds the opens still
 * owed a close. TearDown closes and expunges the plug-ins first, then disposes the host's own
 * objects, and only then looks for leftovers.
 */
#include "support/recording_host.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace test_support {

namespace {

// A small deterministic generator for test pictures.
uint32_t next_random(uint32_t& state) {
  // Unsigned arithmetic wraps, so a seed gives the same sequence on each run. The low eight bits
  // are dropped, and the caller keeps the next eight: seed 1 gives state 1015568748, shifted
  // 3967065, stored as byte 89.
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

}  // namespace

TestImage::TestImage(int32_t width, int32_t height, uint32_t seed) {
  // Each factor is widened before multiplying, so the product is not computed in int32_t.
  const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * kPixelBytes;
  record_.width = width;
  record_.height = height;
  record_.depth = 32;
  record_.pixels = static_cast<uint8_t*>(AllocVec(static_cast<ULONG>(bytes), MEMF_ANY, platform::sys_base()));
  uint32_t state = seed;
  for (size_t i = 0; i < bytes; ++i) record_.pixels[i] = static_cast<uint8_t>(next_random(state));
}

TestImage::~TestImage() { FreeVec(record_.pixels, platform::sys_base()); }

uint8_t* TestImage::at(int32_t x, int32_t y) {
  // Rows are packed without padding and coordinates are not checked. In an image 4 wide, (2, 1) is
  // pixel 6, byte offset 24.
  return record_.pixels + (static_cast<size_t>(y) * static_cast<size_t>(record_.width) + static_cast<size_t>(x)) * 4;
}

void TestImage::set(int32_t x, int32_t y, uint8_t a, uint8_t r, uint8_t g, uint8_t b) {
  uint8_t* p = at(x, y);
  p[kAlpha] = a;
  p[kRed] = r;
  p[kGreen] = g;
  p[kBlue] = b;
}

std::vector<uint8_t> TestImage::bytes() const {
  const size_t n = static_cast<size_t>(record_.width) * static_cast<size_t>(record_.height) * kPixelBytes;
  return std::vector<uint8_t>(record_.pixels, record_.pixels + n);
}

std::vector<std::string> gauge_texts(const std::vector<std::pair<Tag, IPTR>>& calls) {
  std::vector<std::string> out;
  for (const auto& [tag, value] : calls) {
    if (tag == MUIA_Gauge_InfoText) {
      out.emplace_back(value != 0 ? reinterpret_cast<const char*>(value) : "(null)");
    } else if (tag == MUIA_Gauge_Current) {
      // Narrowing to ULONG first keeps the low 32 bits, which are then read as signed: 0xFFFFFFFF
      // logs as "-1".
      out.push_back(std::to_string(static_cast<LONG>(static_cast<ULONG>(value))));
    } else {
      out.push_back("tag " + std::to_string(tag));
    }
  }
  return out;
}

Object* gadget(const Library* library, int32_t slot) {
  PanelFields fields{};
  // The order matters: the pointers in fields are followed only once panel_fields has succeeded.
  // Valid slots run from 0 to the count minus one.
  if (!panel_fields(library, &fields) || *fields.gadgets == nullptr || slot < 0 || slot >= *fields.gadgetCount) {
    return nullptr;
  }
  return (*fields.gadgets)[slot];
}

std::vector<Object*> gadgets(const Library* library) {
  PanelFields fields{};
  if (!panel_fields(library, &fields) || *fields.gadgets == nullptr) return {};
  return std::vector<Object*>(*fields.gadgets, *fields.gadgets + *fields.gadgetCount);
}

void user_set(const Library* library, int32_t slot, Tag attribute, LONG value) {
  Object* object = gadget(library, slot);
  // A failed ASSERT returns from this helper only; the calling test carries on unless it checks
  // for the fatal failure.
  ASSERT_NE(object, nullptr) << "no gadget in slot " << slot;
  platform::mui::user_set(object, attribute, static_cast<IPTR>(value));
}

void user_set(const Library* library, const frame::Option& option, LONG value) {
  user_set(library, option.slot, frame::value_attribute(option.kind), value);
}

LONG value_of(const Library* library, int32_t slot, Tag attribute) {
  const std::optional<IPTR> value = platform::mui::get(gadget(library, slot), attribute);
  // A gadget that really holds -1 cannot be told from a missing one here.
  return value ? static_cast<LONG>(*value) : -1;
}

LONG value_of(const Library* library, const frame::Option& option) {
  return value_of(library, option.slot, frame::value_attribute(option.kind));
}

bool is_loaded(const Library* library) {
  const std::vector<Library*> all = platform::libraries();
  // Only addresses are compared and the library is not dereferenced, so a pointer to one already
  // expunged may be passed.
  return std::find(all.begin(), all.end(), library) != all.end();
}

void RecordingHost::SetUp() {
  platform::reset();
  platform::clear_plugin_dirs();
  platform::add_plugin_dir(PLUGIN_DIR);
  platform::set_debug_sink([this](char c) { debug_.push_back(c); });
  gauge_ = platform::mui::new_gauge([this](Object*, Tag tag, IPTR value) {
    // The text is copied now: the gauge is given the address of a constant of
    // the plug-in, which is gone once the plug-in is unloaded.
    if (tag == MUIA_Gauge_InfoText && value != 0) {
      // A deque's push_back leaves existing strings where they are, so addresses logged earlier
      // stay valid. With a vector, growth could move short strings and leave those addresses
      // dangling.
      texts_.push_back(reinterpret_cast<const char*>(value));
      value = reinterpret_cast<IPTR>(texts_.back().c_str());
    }
    gauge_calls_.emplace_back(tag, value);
  });
  target_ = platform::mui::new_notify_target([this](Object*, const IPTR* message) -> IPTR {
    if (message[0] == OptionsChanged) ++options_changed_;
    return 0;
  });
}

void RecordingHost::TearDown() {
  for (Library* library : opened_) {
    // A test may have got rid of the library by another route, so the entry alone does not justify
    // a close.
    if (is_loaded(library)) platform::close_library(library);
  }
  opened_.clear();
  for (Library* library : platform::libraries()) {
    if (platform::is_plugin(library)) platform::expunge_library(library);
  }
  platform::mui::dispose(gauge_);
  platform::mui::dispose(target_);
  gauge_ = target_ = nullptr;
  expect_clean_platform();
  platform::set_debug_sink(nullptr);
  platform::clear_faults();
  platform::use_real_clock();
  platform::reset();
}

void OnePlugin::SetUp() {
  // The base must run first: it registers the plug-in folder that open searches.
  RecordingHost::SetUp();
  library_ = open(name_);
  ASSERT_NE(library_, nullptr);
}

Library* RecordingHost::try_open(const std::string& name) {
  Library* library = platform::open_library(name, 0);
  // One entry is added per successful open, so repeated opens are each closed in TearDown.
  if (library != nullptr) opened_.push_back(library);
  return library;
}

Library* RecordingHost::open(const std::string& name) {
  Library* library = try_open(name);
  // ASSERT_NE needs a void function, so this records the failure and still returns null; callers
  // must check before using the result.
  EXPECT_NE(library, nullptr) << platform::last_error();
  return library;
}

void RecordingHost::close(Library* library) {
  auto it = std::find(opened_.begin(), opened_.end(), library);
  // Just one entry goes, matching the one close below, so TearDown does not close this open again.
  if (it != opened_.end()) opened_.erase(it);
  platform::close_library(library);
}

void RecordingHost::unload(Library* library) {
  close(library);
  // The close may already have removed the library, in which case there is nothing to expunge.
  if (is_loaded(library)) {
    EXPECT_TRUE(platform::expunge_library(library));
  }
}

Object* RecordingHost::create_gui(Library* library, bool with_gauge) {
  return platform::call_native<Object*>(library, LVO_PluginCreateGui, with_gauge ? gauge_ : nullptr, target_);
}

ULONG RecordingHost::process(Library* library, HostImage* image, const PixelRect& rect) {
  // The call takes a non-const pointer, so a plug-in that alters the rectangle changes this copy
  // and not the caller's.
  PixelRect copy = rect;
  return platform::call_native<ULONG>(library, LVO_PluginProcess, image, &copy);
}

void RecordingHost::expect_gauge_log_of_run(Library* library, int32_t width, int32_t height, const PixelRect& rect,
                                            const std::vector<std::string>& log) {
  TestImage image(width, height);
  const std::vector<uint8_t> before = image.bytes();
  // Dropping earlier calls, such as those from building the panel, leaves the log with this run
  // alone.
  clear_gauge_log();
  EXPECT_EQ(process(library, image.record(), rect), 1u);
  EXPECT_EQ(gauge_log(), log);
  // Equal edges on either axis make the rectangle empty, for example left 4 and right 4, whatever
  // its height.
  if (rect.right == rect.left || rect.bottom == rect.top) {
    EXPECT_EQ(image.bytes(), before) << "an empty rectangle changed the image";
  }
}

void RecordingHost::play(const Library* library, const std::vector<UserStep>& steps,
                         const std::function<void()>& after) {
  for (const UserStep& step : steps) {
    SCOPED_TRACE(testing::Message() << step.what << " " << step.value);
    user_set(library, step.slot, step.attribute, step.value);
    // The expected count is the running total for the test, not the step's own share: three steps
    // that notify once each, from a fresh start, expect 1, 2 and 3.
    EXPECT_EQ(options_changed(), step.options_changed);
    if (after) after();
  }
}

void RecordingHost::expect_clean_platform() {
  for (const platform::BlockInfo& block : platform::live_blocks()) {
    ADD_FAILURE() << "block of " << block.size << " bytes left by " << block.owner;
  }
  for (const std::string& wall : platform::check_walls()) ADD_FAILURE() << wall;
  for (const std::string& error : platform::errors()) ADD_FAILURE() << "platform: " << error;
  for (const platform::LeakReport& leak : platform::leak_reports()) {
    ADD_FAILURE() << leak.library << " leaked " << leak.blocks << " blocks (" << leak.bytes << " bytes), "
                  << leak.objects << " objects, " << leak.open_libraries.size() << " library opens";
  }
  // Errors and leak reports are cleared once reported, so a test that calls this itself does not
  // see them again from TearDown.
  platform::clear_errors();
  platform::clear_leak_reports();
}

}  // namespace test_support
