// The catalogue (catalog/plugins.h) against the build: every plug-in the
// families add (PLUGHOST_PLUGIN_KEYS) has its row, in the same order, and no
// row is without its plug-in; and each plug-in's exported declaration says
// what its row says. What the rows say is pinned apart, by the tests that
// drive the plug-ins (tests/calls/expected_calls.h,
// tests/support/plugin_facts.cpp): those tables are checked here only to hold
// a row for every plug-in, so that a new one is not left unpinned.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "calls/expected_calls.h"
#include "catalog/plugins.h"
#include "host/check/plugin_checks.h"
#include "support/plugin_facts.h"

namespace {

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    parts.emplace_back(text.substr(0, comma));
    text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
  }
  return parts;
}

TEST(Catalogue, HoldsARowForEveryPluginTheBuildAddsAndNoOther) {
  const std::vector<std::string> built = split(PLUGHOST_PLUGIN_KEYS);
  const std::vector<std::string> rows(catalog::kKeys.begin(), catalog::kKeys.end());
  EXPECT_EQ(rows, built) << "catalog/plugins.h and the families' add_plugin calls differ";
  for (const std::string& key : built) {
    EXPECT_TRUE(std::filesystem::exists(std::string(PLUGIN_DIR) + "/" + key + ".plugin")) << key;
  }
}

TEST(Catalogue, EveryRowIsPinnedByTheTestsOwnTables) {
  const std::set<std::string> rows(catalog::kKeys.begin(), catalog::kKeys.end());
  std::set<std::string> identities, calls, facts;
  for (const calls::IdentityRow& row : calls::kIdentityRows) identities.insert(row.key);
  for (const calls::PluginCalls& row : calls::plugin_calls()) calls.insert(row.key);
  for (const test_support::PluginFacts& row : test_support::plugin_facts()) facts.insert(row.key);
  EXPECT_EQ(identities, rows) << "tests/calls/expected_calls.h kIdentityRows";
  EXPECT_EQ(calls, rows) << "tests/calls/expected_calls.cpp plugin_calls()";
  EXPECT_EQ(facts, rows) << "tests/support/plugin_facts.cpp";
}

std::string describe(const frame::CallForms& forms) {
  return "gui " + std::to_string(static_cast<int>(forms.gui)) + ", process " +
         std::to_string(static_cast<int>(forms.process)) + (forms.uses_clock ? ", uses the clock" : "") +
         (forms.whole_image ? ", writes the whole image" : "");
}

class EveryPlugin : public ::testing::TestWithParam<std::string_view> {};

TEST_P(EveryPlugin, DeclaresTheFormsOfItsRow) {
  const std::string file = std::string(GetParam()) + ".plugin";
  const std::optional<frame::CallForms> declared = plughost::checks::declared_forms(file, {PLUGIN_DIR});
  ASSERT_TRUE(declared.has_value()) << file << " exports no declaration";
  EXPECT_EQ(describe(*declared), describe(catalog::row(GetParam()).calls));
}

INSTANTIATE_TEST_SUITE_P(Catalogue, EveryPlugin, ::testing::ValuesIn(catalog::kKeys),
                         [](const ::testing::TestParamInfo<std::string_view>& param) {
                           return std::string(param.param);
                         });

}  // namespace
