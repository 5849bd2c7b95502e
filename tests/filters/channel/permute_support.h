// What the permute and resize tests share: the six options set as a user sets
// them, the reference loop over a rectangle as the oracle, and the panel both
// plug-ins build.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "filters/channel/permute.h"
#include "frame/records.h"
#include "platform/host.h"
#include "support/plugin_facts.h"
#include "support/recording_host.h"

namespace permute_test {

using test_support::gadget;

// The three cycles and the three check marks.
inline void set_options(const Library* library, const permute::Options& options) {
  for (int c = 0; c < 3; ++c) {
    test_support::user_set(library, permute::kTargets[c], options.target[c]);
    test_support::user_set(library, permute::kInverts[c], options.invert[c]);
  }
}

inline std::vector<uint8_t> permuted(std::vector<uint8_t> bytes, int32_t width, const PixelRect& r,
                                     const permute::Options& options) {
  const std::vector<uint8_t> source = bytes;
  for (int32_t y = r.top; y < r.bottom; ++y) {
    const size_t offset = (static_cast<size_t>(y) * width + r.left) * kPixelBytes;
    permute::row_reference(source.data() + offset, bytes.data() + offset, r.right - r.left, options);
  }
  return bytes;
}

inline std::vector<std::string> progress_of(const std::vector<int>& values) {
  return test_support::progress_log(test_support::facts("permute").gauge, values);
}

// Four columns filled row by row (label, cycle, check mark, "Inverse"), the
// gadgets' settings, and one OptionsChanged per change of a cycle or a check
// mark. `changes` counts the OptionsChanged the host has received.
inline void expect_panel(const Library* library, Object* top, const std::function<int()>& changes) {
  namespace mui = platform::mui;
  ASSERT_NE(top, nullptr);
  PanelFields fields{};
  ASSERT_TRUE(panel_fields(library, &fields));
  ASSERT_EQ(*fields.gadgetCount, 12);
  EXPECT_EQ(*fields.topGroup, top);
  EXPECT_EQ(mui::get(top, MUIA_Group_Columns), std::optional<IPTR>(4));
  std::vector<Object*> rows;
  for (int c = 0; c < 3; ++c) {
    for (int32_t slot : {permute::kLabelSlots + c, permute::kTargets[c].slot, permute::kInverts[c].slot,
                         permute::kInverseTextSlots + c}) {
      rows.push_back(gadget(library, slot));
    }
  }
  EXPECT_EQ(mui::children(top), rows);

  const char* const labels[] = {"\033rRed to", "\033rGreen to", "\033rBlue to"};
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(labels[c] + 2);
    Object* cycle = gadget(library, permute::kTargets[c]);
    EXPECT_EQ(mui::kind(cycle), mui::Kind::Cycle);
    EXPECT_EQ(mui::entries(cycle), (std::vector<std::string>{"Red", "Green", "Blue"}));
    // One entries list for the three.
    EXPECT_EQ(mui::get(cycle, MUIA_Cycle_Entries), mui::get(gadget(library, permute::kTargets[0]), MUIA_Cycle_Entries));
    EXPECT_EQ(mui::get(cycle, MUIA_Cycle_Active), std::optional<IPTR>(c));
    EXPECT_EQ(mui::kind(gadget(library, permute::kLabelSlots + c)), mui::Kind::Text);
    EXPECT_EQ(mui::text(gadget(library, permute::kLabelSlots + c)), labels[c]);
    Object* check = gadget(library, permute::kInverts[c]);
    EXPECT_EQ(mui::kind(check), mui::Kind::Image);
    EXPECT_EQ(mui::get(check, MUIA_InputMode), std::optional<IPTR>(MUIV_InputMode_Toggle));
    EXPECT_EQ(mui::get(check, MUIA_Image_Spec), std::optional<IPTR>(MUII_CheckMark));
    EXPECT_EQ(mui::get(check, MUIA_Frame), std::optional<IPTR>(MUIV_Frame_ImageButton));
    EXPECT_EQ(mui::get(check, MUIA_Selected).value_or(0), 0u);
    EXPECT_EQ(mui::text(gadget(library, permute::kInverseTextSlots + c)), "\033lInverse");
  }

  for (int c = 0; c < 3; ++c) {
    for (const frame::Option& option : {permute::kTargets[c], permute::kInverts[c]}) {
      SCOPED_TRACE("slot " + std::to_string(option.slot));
      Object* g = gadget(library, option);
      const Tag attribute = frame::value_attribute(option.kind);
      const bool cycle = option.kind == frame::OptionKind::Cycle;
      const int before = changes();
      mui::user_set(g, attribute, cycle ? (c + 1) % 3 : 1);
      EXPECT_EQ(changes(), before + 1);
      mui::user_set(g, attribute, cycle ? c : 0);
      EXPECT_EQ(changes(), before + 2);
    }
  }
  for (int c = 0; c < 3; ++c) {
    for (int32_t slot : {permute::kLabelSlots + c, permute::kInverseTextSlots + c}) {
      EXPECT_EQ(mui::notification_count(gadget(library, slot), MUIA_Text_Contents), 0u) << "slot " << slot;
    }
  }
}

}  // namespace permute_test
