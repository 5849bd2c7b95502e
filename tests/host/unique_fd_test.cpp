// The owners of descriptors and temporary files: each descriptor is closed
// once, by whoever holds it last (a second close could take a descriptor
// another thread has just been given), and a temporary file is gone unless
// it was renamed into place.
#include "host/engine/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace plughost {
namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, TheLastHolderClosesOnce) {
  Pipe pipe = Pipe::make(O_CLOEXEC);
  ASSERT_TRUE(pipe.read && pipe.write);
  const int read_end = pipe.read.get();
  const int write_end = pipe.write.get();
  {
    UniqueFd moved(std::move(pipe.read));
    EXPECT_FALSE(pipe.read);
    UniqueFd assigned;
    assigned = std::move(moved);
    UniqueFd& same = assigned;
    assigned = std::move(same);  // keeps it
    EXPECT_EQ(assigned.get(), read_end);
    EXPECT_TRUE(is_open(read_end));
  }
  EXPECT_FALSE(is_open(read_end));
  // Given up, it is the caller's: not closed by the owner's end.
  const int released = pipe.write.release();
  pipe.write.reset();
  EXPECT_EQ(released, write_end);
  EXPECT_TRUE(is_open(write_end));
  pipe.write.reset(released);
  EXPECT_TRUE(pipe.write.close());
  EXPECT_FALSE(is_open(write_end));
}

TEST(TempFile, IsGoneUnlessCommitted) {
  const std::string dir = testing::TempDir() + "/unique_fd_test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string target = dir + "/out";
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "not committed");
    {
      TempFile temp(dir + "/.out.XXXXXX");
      ASSERT_TRUE(temp);
      ASSERT_EQ(write(temp.fd(), "new", 3), 3);
      EXPECT_TRUE(temp.close());
      if (commit) {
        EXPECT_TRUE(temp.commit(target));
      }
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, commit ? std::vector<std::string>{"out"} : std::vector<std::string>{});
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace plughost
