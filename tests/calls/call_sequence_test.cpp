// Each plug-in's calls into the platform, compared with the sequences written
// by hand in expected_calls: the opens of its shell variant, its panel, one
// PluginProcess with the panel's initial values, and the cleanup of an
// expunge that waited for the last close. Also each plug-in's identity.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "calls/call_recorder.h"
#include "calls/expected_calls.h"
#include "frame/records.h"
#include "platform/host.h"

namespace {

using calls::Lines;

const calls::VariantCalls& variant_calls(const std::string& variant) {
  for (const calls::VariantCalls& v : calls::kVariantCalls) {
    if (variant == v.variant) return v;
  }
  throw std::logic_error("no variant " + variant);
}

const calls::IdentityRow& identity_row(const std::string& key) {
  for (const calls::IdentityRow& row : calls::kIdentityRows) {
    if (key == row.key) return row;
  }
  throw std::logic_error("no identity row for " + key);
}

// The base of that size on the original platform, laid out on this host.
unsigned host_base_size(unsigned original) {
  switch (original) {
    case 72:
      return sizeof(PluginBase72);
    case 76:
      return sizeof(PluginBase76);
    case 60:
      return sizeof(PluginBase60);
    default:
      return 0;
  }
}

// The last object the panel lines create: the top group.
std::string top_of(const Lines& panel) {
  std::string top;
  for (const std::string& line : panel) {
    if (line.rfind("MUI_NewObjectA", 0) == 0) top = line.substr(line.rfind("-> ") + 3);
  }
  return top;
}

bool not_a_copy(const std::string& call) { return call != "CopyMem"; }

class CallSequence : public ::testing::TestWithParam<calls::PluginCalls> {
 protected:
  void SetUp() override {
    platform::reset();
    platform::clear_plugin_dirs();
    platform::add_plugin_dir(PLUGIN_DIR);
    gauge_ = platform::mui::new_gauge();
    target_ = platform::mui::new_notify_target([](Object*, const IPTR*) -> IPTR { return 0; });
    platform::set_clock({1, 2, 3});
  }
  void TearDown() override {
    platform::mui::dispose(gauge_);
    platform::mui::dispose(target_);
    EXPECT_TRUE(platform::errors().empty());
    platform::reset();
  }

  // Open, PluginCreateGui, one PluginProcess on a 4 x 3 image, expunge while
  // open, close: the segments of the trace.
  std::vector<calls::Segment> run(const std::string& key) {
    calls::CallRecorder recorder;
    Library* library = platform::open_library(key + ".plugin");
    if (library == nullptr) {
      ADD_FAILURE() << platform::last_error();
      return {};
    }
    base_bytes_ = library->lib_NegSize + library->lib_PosSize;
    pos_size_ = library->lib_PosSize;
    if (key == "sample") {
      platform::call_native<Object*>(library, LVO_PluginCreateGui, gauge_);
    } else {
      platform::call_native<Object*>(library, LVO_PluginCreateGui, gauge_, target_);
    }
    HostImage image{};
    image.width = 4;
    image.height = 3;
    image.depth = 32;
    image.pixels = static_cast<UBYTE*>(AllocVec(4 * 3 * 4, MEMF_ANY, platform::sys_base()));
    for (int i = 0; i < 4 * 3 * 4; ++i) image.pixels[i] = static_cast<UBYTE>(i * 37 + 11);
    PixelRect rect{0, 0, 4, 3};
    if (key == "sample") {
      platform::call_native<ULONG>(library, LVO_PluginProcess, &image, &rect, ULONG{0},
                                   static_cast<CONST_STRPTR>(nullptr));
    } else if (key == "resize") {
      platform::call_native<ULONG>(library, LVO_PluginProcess, &image, &rect, LONG{1}, static_cast<APTR>(nullptr));
    } else {
      platform::call_native<ULONG>(library, LVO_PluginProcess, &image, &rect);
    }
    EXPECT_FALSE(platform::expunge_library(library));
    platform::close_library(library);
    FreeVec(image.pixels, platform::sys_base());
    return recorder.take();
  }

  Object* gauge_ = nullptr;
  Object* target_ = nullptr;
  unsigned base_bytes_ = 0;
  unsigned pos_size_ = 0;
};

TEST_P(CallSequence, MatchesTheWrittenSequence) {
  const calls::PluginCalls& want = GetParam();
  const calls::IdentityRow& identity = identity_row(want.key);
  const calls::VariantCalls& variant = variant_calls(identity.variant);
  const std::vector<calls::Segment> segments = run(want.key);
  ASSERT_FALSE(segments.empty());
  EXPECT_EQ(pos_size_, host_base_size(variant.base_size));

  auto check = [](const char* what, const Lines& actual, const Lines& expected) {
    const std::string difference = calls::compare(actual, expected);
    std::string all;
    for (const std::string& line : actual) all += "    " + line + "\n";
    EXPECT_TRUE(difference.empty()) << what << ", " << difference << "\n  the calls:\n" << all;
  };
  check("LibInit", calls::lines(segments, {"LibInit"}, calls::keep_all), variant.init);
  check("LibOpen", calls::lines(segments, {"LibOpen"}, calls::keep_all), variant.open);
  const Lines panel = calls::lines(segments, {"PluginCreateGui"}, calls::keep_all);
  check("PluginCreateGui", panel, want.panel);
  // The panel's gadget array comes first among the allocations counted.
  const int listed = want.listed_allocations < 0 ? -1 : want.listed_allocations + 1;
  Lines process = calls::lines(segments, {"PluginCreateGui", "PluginProcess"}, not_a_copy, listed);
  process.erase(process.begin(), process.begin() + static_cast<ptrdiff_t>(std::min(panel.size(), process.size())));
  check("PluginProcess", process, want.process);
  check("LibExpunge (while open)", calls::lines(segments, {"LibExpunge"}, calls::keep_all), {});

  // The cleanup at the last close, then the expunge step. Whether utility is
  // closed is the shell's choice.
  Lines cleanup = {R"(FreeVec(memory="mem1"))", "MUI_DisposeObject(object=" + top_of(want.panel) + ")"};
  cleanup.insert(cleanup.end(), variant.close.begin(), variant.close.end());
  cleanup.push_back("Forbid()");
  cleanup.push_back("Remove(node=\"" + std::string(identity.name) + "\")");
  cleanup.push_back("Permit()");
  cleanup.push_back(R"(? CloseLibrary(library="utility.library"))");
  cleanup.push_back("FreeMem(memory=\"mem2\", size=" + std::to_string(base_bytes_) + ")");
  check("LibClose", calls::lines(segments, {"LibClose"}, calls::keep_all), cleanup);
}

INSTANTIATE_TEST_SUITE_P(Plugins, CallSequence, ::testing::ValuesIn(calls::plugin_calls()),
                         [](const auto& param_info) { return std::string(param_info.param.key); });

class SampleArguments : public CallSequence {};

TEST_F(SampleArguments, ParseTheModeAndDropTheGauge) {
  Library* library = platform::open_library("sample.plugin");
  ASSERT_NE(library, nullptr) << platform::last_error();
  platform::call_native<Object*>(library, LVO_PluginCreateGui, gauge_);
  HostImage image{};
  image.width = 4;
  image.height = 3;
  image.pixels = static_cast<UBYTE*>(AllocVec(4 * 3 * 4, MEMF_CLEAR, platform::sys_base()));
  PixelRect rect{0, 0, 4, 3};
  std::vector<calls::Segment> segments;
  {
    calls::CallRecorder recorder;
    platform::call_native<ULONG>(library, LVO_PluginProcess, &image, &rect, ULONG{0}, static_cast<CONST_STRPTR>("1"));
    segments = recorder.take();
  }
  const Lines actual = calls::lines(segments, {"PluginProcess"}, not_a_copy);
  const std::string difference = calls::compare(actual, calls::kSampleWithArguments);
  EXPECT_TRUE(difference.empty()) << difference;
  platform::close_library(library);
  platform::expunge_library(library);
  FreeVec(image.pixels, platform::sys_base());
}

class Identity : public ::testing::TestWithParam<calls::IdentityRow> {};

TEST_P(Identity, TheFileStatesItsRow) {
  const calls::IdentityRow& row = GetParam();
  platform::reset();
  platform::clear_plugin_dirs();
  platform::add_plugin_dir(PLUGIN_DIR);
  Library* library = platform::open_library(row.name);
  ASSERT_NE(library, nullptr) << platform::last_error();
  EXPECT_STREQ(library->lib_Node.ln_Name, row.name);
  EXPECT_EQ(library->lib_Version, row.version);
  EXPECT_EQ(library->lib_Revision, row.revision);
  EXPECT_STREQ(static_cast<const char*>(library->lib_IdString), row.id_string);
  EXPECT_EQ(library->lib_PosSize, host_base_size(variant_calls(row.variant).base_size));
  // The resident tag: the match word, itself, the first byte after it,
  // RTF_AUTOINIT | RTF_EXTENDED | RTF_PPC, version 1, a library, priority 0,
  // no tags.
  const Resident* tag = platform::resident_tag(library);
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->rt_MatchWord, 0x4AFC);
  EXPECT_EQ(tag->rt_MatchTag, tag);
  EXPECT_EQ(tag->rt_EndSkip, tag + 1);
  EXPECT_EQ(tag->rt_Flags, 0xC8);
  EXPECT_EQ(tag->rt_Version, 1);
  EXPECT_EQ(tag->rt_Type, 9);
  EXPECT_EQ(tag->rt_Pri, 0);
  EXPECT_STREQ(tag->rt_Name, row.name);
  EXPECT_STREQ(tag->rt_IdString, row.id_string);
  EXPECT_EQ(tag->rt_Revision, row.revision);
  EXPECT_EQ(tag->rt_Tags, nullptr);
  // The init table: the base size, the vector list, no initialisation
  // structure, LibInit.
  const auto* init = static_cast<const IPTR*>(tag->rt_Init);
  EXPECT_EQ(init[0], library->lib_PosSize);
  EXPECT_EQ(init[2], 0u);
  platform::close_library(library);
  platform::expunge_library(library);
  platform::reset();
}

INSTANTIATE_TEST_SUITE_P(Plugins, Identity, ::testing::ValuesIn(calls::kIdentityRows),
                         [](const auto& param_info) { return std::string(param_info.param.key); });

}  // namespace
