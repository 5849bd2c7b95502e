// What the platform's tests share: a fresh platform around every test, and a
// library header that stands for a plug-in as an owner.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/host.h"
#include "platform/src/internal.h"

// Test suites are named platform_* so that the platform's tests can be
// picked by name.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::reset();
    platform::clear_plugin_dirs();
  }
  void TearDown() override { platform::reset(); }

  // Nothing left behind: no block, no misuse, no report, no library but the
  // system's five.
  static void expect_clean() {
    EXPECT_TRUE(platform::live_blocks().empty());
    EXPECT_TRUE(platform::errors().empty()) << platform::errors().front();
    EXPECT_TRUE(platform::check_walls().empty());
    EXPECT_TRUE(platform::leak_reports().empty());
    EXPECT_EQ(platform::libraries().size(), 5u);
  }

  ExecBase* sys = platform::sys_base();
};

// Names a parameterised case after its name field.
struct CaseName {
  template <class T>
  std::string operator()(const ::testing::TestParamInfo<T>& case_info) const {
    return case_info.param.name;
  }
};

struct FakeLibrary {
  explicit FakeLibrary(const char* library_name) : name(library_name) {
    lib.lib_Node.ln_Type = NT_LIBRARY;
    lib.lib_Node.ln_Name = name.data();
  }
  std::string name;
  Library lib{};
};
