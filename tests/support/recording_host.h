// The recording host every plug-in test drives its plug-in through: a gauge
// that records every SetAttrsA, a notify target that counts OptionsChanged, a
// debug sink, and after every test the check that nothing leaked, no wall was
// damaged and the platform saw no misuse.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "frame/options.h"
#include "frame/records.h"
#include "platform/host.h"

namespace test_support {

// A host image whose buffer comes from AllocVec, as a host's must (a plug-in
// may free it and install its own). The buffer in the record is freed at the
// end, whichever it is.
class TestImage {
 public:
  TestImage(int32_t width, int32_t height, uint32_t seed = 1);
  ~TestImage();
  TestImage(const TestImage&) = delete;
  TestImage& operator=(const TestImage&) = delete;

  HostImage* record() { return &record_; }
  int32_t width() const { return record_.width; }
  int32_t height() const { return record_.height; }
  uint8_t* at(int32_t x, int32_t y);
  void set(int32_t x, int32_t y, uint8_t a, uint8_t r, uint8_t g, uint8_t b);
  std::vector<uint8_t> bytes() const;
  PixelRect whole() const { return {0, 0, record_.width, record_.height}; }

 private:
  HostImage record_{};
};

// One SetAttrsA on the gauge: "10" for a value, the text itself for a text.
std::vector<std::string> gauge_texts(const std::vector<std::pair<Tag, IPTR>>& calls);

// The gadget in a slot of the plug-in's panel, or null (no panel, no such slot).
Object* gadget(const Library* library, int32_t slot);
inline Object* gadget(const Library* library, const frame::Option& option) { return gadget(library, option.slot); }
// Every slot of the panel, empty ones as null; none without a panel.
std::vector<Object*> gadgets(const Library* library);

// A user's change of a gadget, with the notifications it fires: of any
// attribute of the gadget in a slot, or of an option's value.
void user_set(const Library* library, int32_t slot, Tag attribute, LONG value);
void user_set(const Library* library, const frame::Option& option, LONG value);
// The value a gadget holds, -1 without a gadget.
LONG value_of(const Library* library, int32_t slot, Tag attribute);
LONG value_of(const Library* library, const frame::Option& option);

class RecordingHost : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens a plug-in from the build's plug-in folder (or a path); the test
  // fails when it cannot be opened. Closed at the end if the test does not.
  Library* open(const std::string& name);
  Library* try_open(const std::string& name);
  void close(Library* library);
  // Closes and expunges: the library is gone afterwards.
  void unload(Library* library);

  // The common PluginCreateGui (gauge, notify target, base) with this host's
  // gauge and target; with_gauge false passes a null gauge.
  Object* create_gui(Library* library, bool with_gauge = true);
  ULONG process(Library* library, HostImage* image, const PixelRect& rect);

  // One PluginProcess of a fresh width x height image over the rectangle:
  // the gauge log it leaves, and an empty rectangle leaves the image as it was.
  void expect_gauge_log_of_run(Library* library, int32_t width, int32_t height, const PixelRect& rect,
                               const std::vector<std::string>& log);

  // A user's change of a gadget, and how many OptionsChanged the host has
  // received once it is made.
  struct UserStep {
    const char* what;
    int32_t slot;
    Tag attribute;
    LONG value;
    int options_changed;
  };
  // Makes the changes one by one, checking the count after each; `after`
  // runs after each step too.
  void play(const Library* library, const std::vector<UserStep>& steps, const std::function<void()>& after = {});

  // The gauge calls since the last clear, as texts ("0", "Negative Progress", ...).
  std::vector<std::string> gauge_log() const { return gauge_texts(gauge_calls_); }
  void clear_gauge_log() { gauge_calls_.clear(); }
  int options_changed() const { return options_changed_; }
  const std::string& debug_output() const { return debug_; }

  // Checks that the platform is clean now: no block, no object of a plug-in,
  // no wall damage, no misuse, no leak report. Called by TearDown.
  void expect_clean_platform();

  Object* gauge_ = nullptr;
  Object* target_ = nullptr;
  std::vector<std::pair<Tag, IPTR>> gauge_calls_;
  int options_changed_ = 0;
  std::string debug_;
  std::vector<Library*> opened_;
  std::deque<std::string> texts_;
};

// A recording host with one plug-in opened before each test (the test fails
// when it cannot be opened).
class OnePlugin : public RecordingHost {
 protected:
  explicit OnePlugin(std::string name) : name_(std::move(name)) {}
  void SetUp() override;

  Library* library_ = nullptr;

 private:
  std::string name_;
};

// True while the library is in the system's list.
bool is_loaded(const Library* library);

}  // namespace test_support
