// greyscale and sample through plughost on the photograph: every option and
// form, the output compared with the reference loops applied to the decoded input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "filters/tone/grey.h"
#include "host/host_test.h"

namespace {

using host_test::Picture;

const std::string kPhoto = std::string(SOURCE_DIR) + "/photo/chelsea.png";

Picture greyed(Picture picture, grey::RowKernel kernel) {
  const std::vector<uint8_t> source = picture.argb;
  kernel(source.data(), picture.argb.data(), picture.width * picture.height);
  return picture;
}

class ToneCli : public host_test::ScratchTest {
 protected:
  // plughost apply on the photograph; the arguments are our own fixed texts.
  Picture apply(const std::string& plugin, const std::string& options) {
    const std::string output = path(plugin + ".png");
    const std::string command =
        std::string("'") + PLUGHOST_EXE + "' apply " + plugin + " '" + kPhoto + "' '" + output + "' -q " + options;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return host_test::read_picture(output);
  }
};

TEST_F(ToneCli, EveryModeOnThePhotograph) {
  struct Case {
    const char* plugin;
    const char* options;
    grey::RowKernel kernel;
  };
  const Case cases[] = {
      {"greyscale", "", grey::row_reference<grey::Rule::Average>},
      {"greyscale", "-s 'Select Mode=Equal'", grey::row_reference<grey::Rule::WeightedFused>},
      {"sample", "", grey::row_reference<grey::Rule::Average>},
      {"sample", "-s 'Select Mode=Equal'", grey::row_reference<grey::Rule::WeightedRounded>},
      {"sample", "--args MODE=1", grey::row_reference<grey::Rule::WeightedRounded>},
      {"sample", "--args 'MODE 0' -s 'Select Mode=Equal'", grey::row_reference<grey::Rule::Average>},
  };
  const Picture photo = host_test::read_picture(kPhoto);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.plugin) + " " + c.options);
    const Picture out = apply(c.plugin, c.options);
    ASSERT_EQ(out.width, photo.width);
    ASSERT_EQ(out.height, photo.height);
    EXPECT_TRUE(out.argb == greyed(photo, c.kernel).argb);
  }
}

}  // namespace
