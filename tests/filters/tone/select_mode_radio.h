// What the greyscale and sample panels share: a one-slot panel whose top
// group holds the "Select Mode" radio alone, as both create it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "filters/tone/grey.h"
#include "frame/records.h"
#include "platform/host.h"

namespace tone_test {

inline void expect_select_mode_radio(const Object* radio) {
  namespace mui = platform::mui;
  EXPECT_EQ(mui::kind(radio), mui::Kind::Radio);
  EXPECT_EQ(mui::entries(radio), (std::vector<std::string>{"Normal", "Equal"}));
  EXPECT_EQ(mui::frame_title(radio), "Select Mode");
  EXPECT_EQ(mui::get(radio, MUIA_Frame), std::optional<IPTR>(MUIV_Frame_Group));
  EXPECT_EQ(mui::get(radio, MUIA_Background), std::optional<IPTR>(MUII_GroupBack));
  EXPECT_EQ(mui::get(radio, MUIA_Radio_Active), std::optional<IPTR>(0));
}

// The panel of `top`: its one child the radio of slot 0, the gauge kept.
// Returns the radio, null when the panel is not as it should be.
inline Object* expect_one_radio_panel(const Library* library, Object* top, Object* gauge) {
  const std::vector<Object*> children = platform::mui::children(top);
  EXPECT_EQ(children.size(), 1u);
  PanelFields fields{};
  EXPECT_TRUE(panel_fields(library, &fields));
  if (children.size() != 1 || *fields.gadgets == nullptr) return nullptr;
  EXPECT_EQ(*fields.gadgetCount, 1);
  EXPECT_EQ(*fields.gauge, gauge);
  EXPECT_EQ(children[0], (*fields.gadgets)[grey::kMode.slot]);
  expect_select_mode_radio(children[0]);
  return children[0];
}

}  // namespace tone_test
