// What the greyscale and sample panels share: the "Select Mode" radio, as
// both create it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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

}  // namespace tone_test
