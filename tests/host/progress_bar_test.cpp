// The progress bar's line: the phase's share done, shown between 0 and 100 %,
// the phase, and while filtering the gauge's own text.
#include <gtest/gtest.h>

#include "host/cli/progress_bar.h"

namespace host_test {
namespace {

TEST(PlughostProgressBar, ShowsAtMostAHundredPercent) {
  const struct {
    int percent;
    const char* label;
    const char* text;
    const char* line;
  } cases[] = {
      {0, "filtering", "Negative Progress", "[----------]   0 % filtering: Negative Progress"},
      {35, "filtering", "Counting...", "[###-------]  35 % filtering: Counting..."},
      {100, "encoding", "", "[##########] 100 % encoding"},
      {250, "filtering", "Counting...", "[##########] 100 % filtering: Counting..."},  // a plug-in may report past 100
      {-7, "", "Ready", "[----------]   0 % Ready"},
  };
  for (const auto& c : cases) EXPECT_EQ(plughost::progress_line(c.percent, c.label, c.text, 10), c.line);
}

}  // namespace
}  // namespace host_test
