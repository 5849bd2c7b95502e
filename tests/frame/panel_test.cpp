// The panel helpers take every tag and every child they are given, however
// many: nothing is dropped.
#include <gtest/gtest.h>

#include <vector>

#include "frame/panel.h"
#include "platform/host.h"
#include "support/recording_host.h"

namespace {

// Builds MUI groups through frame::Sys with far more children and tags than a small fixed buffer
// would hold, then reads the child list back from the group. The fixture fills a bare PluginBase
// with the system bases the helpers need, without loading a plug-in. The libraries opened in SetUp
// are closed in TearDown before the host itself is taken down.
class PanelHelpers : public test_support::RecordingHost {
 protected:
  void SetUp() override {
    RecordingHost::SetUp();
    base_.SysBase = platform::sys_base();
    base_.IntuitionBase = reinterpret_cast<IntuitionBase*>(platform::open_library("intuition.library"));
    base_.MUIMasterBase = reinterpret_cast<MUIMasterBase*>(platform::open_library("muimaster.library"));
    ASSERT_NE(base_.MUIMasterBase, nullptr);
  }
  void TearDown() override {
    platform::close_library(reinterpret_cast<Library*>(base_.MUIMasterBase));
    platform::close_library(reinterpret_cast<Library*>(base_.IntuitionBase));
    RecordingHost::TearDown();
  }
  PluginBase base_{};
};

// Well past the 64 the helpers once stopped at.
constexpr int kMany = 150;

TEST_F(PanelHelpers, AGroupTakesEveryChild) {
  const frame::Sys sys(&base_);
  Object* children[kMany];
  for (Object*& child : children) child = frame::spacer(sys);
  Object* top = frame::group(sys, {{MUIA_Group_Horiz, TRUE}, {MUIA_Group_Columns, 10}}, children);
  ASSERT_NE(top, nullptr);
  // The comparison covers order as well as number: child 0 must come first and child 149 last,
  // with the two group tags passed beside them.
  EXPECT_EQ(platform::mui::children(top), std::vector<Object*>(children, children + kMany));
  EXPECT_EQ(platform::mui::get(top, MUIA_Group_Columns), std::optional<IPTR>(10));
  // Disposing of a MUI group disposes of its children too, so the spacers are not freed one by
  // one.
  sys.dispose(top);
}

TEST_F(PanelHelpers, AnObjectTakesEveryTag) {
  const frame::Sys sys(&base_);
  TagItem tags[kMany];
  std::vector<Object*> children;
  for (TagItem& tag : tags) {
    children.push_back(frame::spacer(sys));
    // The same tag is repeated 150 times with a different object each time, and no entry is
    // TAG_DONE. A lost tag therefore shows up as a missing child.
    tag = {MUIA_Group_Child, reinterpret_cast<IPTR>(children.back())};
  }
  Object* group = sys.make(MUIC_Group, tags);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(platform::mui::children(group), children);
  sys.dispose(group);
}

}  // namespace
