// What the permute and resize tests share: the six options set as a user sets
// them, the plain loop over a rectangle as the oracle, and the panel both
// plug-ins build.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "filters/channel/permute.h"
#include "frame/records.h"
#include "platform/host.h"

namespace permute_test {

inline Object* gadget(const Library* library, int slot) {
  PanelFields fields{};
  if (!panel_fields(library, &fields) || *fields.gadgets == nullptr || slot >= *fields.gadgetCount) return nullptr;
  return (*fields.gadgets)[slot];
}

// The cycles of slots 0..2 and the check marks of slots 6..8.
inline void set_options(const Library* library, const permute::Options& options) {
  for (int c = 0; c < 3; ++c) {
    platform::mui::user_set(gadget(library, c), MUIA_Cycle_Active, static_cast<IPTR>(options.target[c]));
    platform::mui::user_set(gadget(library, 6 + c), MUIA_Selected, static_cast<IPTR>(options.invert[c]));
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
  std::vector<std::string> out = {"0", "Permute Progress"};
  for (int v : values) {
    out.push_back(std::to_string(v));
    out.emplace_back("Counting...");
  }
  out.emplace_back("0");
  out.emplace_back("Ready");
  return out;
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
  for (int slot : {3, 0, 6, 9, 4, 1, 7, 10, 5, 2, 8, 11}) rows.push_back(gadget(library, slot));
  EXPECT_EQ(mui::children(top), rows);

  const char* const labels[] = {"\033rRed to", "\033rGreen to", "\033rBlue to"};
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(labels[c] + 2);
    Object* cycle = gadget(library, c);
    EXPECT_EQ(mui::kind(cycle), mui::Kind::Cycle);
    EXPECT_EQ(mui::entries(cycle), (std::vector<std::string>{"Red", "Green", "Blue"}));
    // One entries list for the three.
    EXPECT_EQ(mui::get(cycle, MUIA_Cycle_Entries), mui::get(gadget(library, 0), MUIA_Cycle_Entries));
    EXPECT_EQ(mui::get(cycle, MUIA_Cycle_Active), std::optional<IPTR>(c));
    EXPECT_EQ(mui::kind(gadget(library, 3 + c)), mui::Kind::Text);
    EXPECT_EQ(mui::text(gadget(library, 3 + c)), labels[c]);
    Object* check = gadget(library, 6 + c);
    EXPECT_EQ(mui::kind(check), mui::Kind::Image);
    EXPECT_EQ(mui::get(check, MUIA_InputMode), std::optional<IPTR>(MUIV_InputMode_Toggle));
    EXPECT_EQ(mui::get(check, MUIA_Image_Spec), std::optional<IPTR>(MUII_CheckMark));
    EXPECT_EQ(mui::get(check, MUIA_Frame), std::optional<IPTR>(MUIV_Frame_ImageButton));
    EXPECT_EQ(mui::get(check, MUIA_Selected).value_or(0), 0u);
    EXPECT_EQ(mui::text(gadget(library, 9 + c)), "\033lInverse");
  }

  for (int slot : {0, 1, 2, 6, 7, 8}) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    Object* g = gadget(library, slot);
    const Tag attribute = slot < 3 ? MUIA_Cycle_Active : MUIA_Selected;
    const int before = changes();
    mui::user_set(g, attribute, slot < 3 ? (slot + 1) % 3 : 1);
    EXPECT_EQ(changes(), before + 1);
    mui::user_set(g, attribute, slot < 3 ? slot : 0);
    EXPECT_EQ(changes(), before + 2);
  }
  for (int slot : {3, 4, 5, 9, 10, 11}) {
    EXPECT_EQ(mui::notification_count(gadget(library, slot), MUIA_Text_Contents), 0u) << "slot " << slot;
  }
}

}  // namespace permute_test
