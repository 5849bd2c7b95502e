// The output writer on standard output: the bytes in one piece, and a reader
// that has gone is a one-line error naming standard output. New files from
// several threads at once get the mode the umask gives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <csignal>
#include <cstdio>
#include <string>

#include "host/engine/image_io.h"
#include "host/engine/output_file.h"

namespace host_test {
namespace {

TEST(PlughostOutputFile, StandardOutputGetsTheWholeBytesOrAnError) {
  std::signal(SIGPIPE, SIG_IGN);  // plughost's own handler is not installed here
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(dup2(ends[1], STDOUT_FILENO), STDOUT_FILENO);
  close(ends[1]);

  std::string bytes(40000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  plughost::write_output_file("-", bytes);
  std::string got(bytes.size(), '\0');
  size_t have = 0;
  while (have < got.size()) {
    const ssize_t n = read(ends[0], got.data() + have, got.size() - have);
    ASSERT_GT(n, 0);
    have += static_cast<size_t>(n);
  }
  EXPECT_EQ(got, bytes);

  close(ends[0]);
  try {
    plughost::write_output_file("-", bytes);
    ADD_FAILURE() << "a closed pipe took the bytes";
  } catch (const plughost::ImageError& error) {
    EXPECT_STREQ(error.what(), "standard output: cannot write (Broken pipe)");
  }
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::signal(SIGPIPE, SIG_DFL);
}

TEST(PlughostOutputFile, NewFilesFromManyThreadsTakeTheUmasksMode) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("umask." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const mode_t before = umask(027);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&dir, t] {
      for (int i = 0; i < 20; ++i) {
        plughost::write_output_file((dir / (std::to_string(t) + "." + std::to_string(i))).string(), "x");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const mode_t after = umask(before);
  EXPECT_EQ(after, 027) << "a write left the process's umask changed";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    struct stat info {};
    ASSERT_EQ(stat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640) << entry.path();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace host_test
