// The progress bar's line: the gauge's value shown between 0 and 100 %, with
// the gauge's text.
#include <gtest/gtest.h>

#include "host/progress_bar.h"

namespace host_test {
namespace {

TEST(PlughostProgressBar, ShowsAtMostAHundredPercent) {
  const struct {
    LONG current;
    const char* text;
    const char* line;
  } cases[] = {
      {0, "Negative Progress", "[----------]   0 % Negative Progress"},
      {35, "Counting...", "[###-------]  35 % Counting..."},
      {100, "", "[##########] 100 %"},
      {250, "Counting...", "[##########] 100 % Counting..."},  // a plug-in may report past 100
      {-7, "Ready", "[----------]   0 % Ready"},
  };
  for (const auto& c : cases) EXPECT_EQ(plughost::progress_line(c.current, c.text, 10), c.line);
}

}  // namespace
}  // namespace host_test
