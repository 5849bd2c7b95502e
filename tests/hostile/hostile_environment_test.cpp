// Faults of the environment around `plughost apply` and `batch`: a read-only
// output folder, a full disk, standard output on a full device, an interrupt
// in the middle of the work, and bad files among good ones. Each gives a clear
// error and the documented exit status, and leaves no partial output and no
// damaged old file behind.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hostile_support.h"
#include "png_writer.h"

namespace hostile {
namespace {

constexpr int kNoNamespace = 77;

class EnvironmentFaults : public host_test::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    out_dir_ = path("out");
    std::filesystem::create_directory(out_dir_);
  }

  // A picture to filter and a small old file standing where the output goes.
  void make_files(uint32_t side) {
    const Noise input = noise_png(side, side, 3);
    input_ = input.argb;
    host_test::write_file(path("in.png"), input.png);
    old_ = noise_png(1, 1, 9).png;
    host_test::write_file(path("old.png"), old_);
  }

  std::string out_dir_;
  std::vector<Argb> input_;
  std::string old_;
};

// Waits until `file` holds `text` or the child ends; true when the text came
// while the child still ran. Bounded: a minute at most.
bool wait_for(const std::string& file, const std::string& text, pid_t pid) {
  for (int i = 0; i < 12000; ++i) {
    if (host_test::read_file(file).find(text) != std::string::npos) return true;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST_F(EnvironmentFaults, AReadOnlyFolderOrAFullDiskKeepsTheOldFile) {
  make_files(64);
  struct Case {
    const char* mode;
    const char* bytes;
    const char* reason;
  };
  const Case cases[] = {
      {"readonly", "64k", "cannot create (Read-only file system)"},
      {"full", "8k", "cannot write (No space left on device)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string output = out_dir_ + "/out.png";
    const std::string report = path("report");
    const Exit exit = run({{IN_SMALL_MOUNT, c.mode, out_dir_, c.bytes, path("old.png"), "out.png", report, "--",
                            PLUGHOST_EXE, "apply", "negative", path("in.png"), output, "-q"}},
                          dir_);
    if (exit.status == kNoNamespace) GTEST_SKIP() << "no mount namespace here: " << exit.err;
    EXPECT_EQ(exit.status, 1);
    EXPECT_EQ(exit.err, "plughost: error: " + output + ": " + c.reason + "\n");
    EXPECT_EQ(host_test::read_file(report),
              "entry out.png " + std::to_string(old_.size()) + "\nexisting same\n");
  }
}

// Lines that cannot be written are a failure, not a success.
TEST_F(EnvironmentFaults, OutputOnAFullDeviceIsAnError) {
  make_files(8);
  struct Case {
    const char* what;
    Launch launch;
    std::string message;  // the start of the one line on stderr
  };
  const Case cases[] = {
      {"batch results", {{PLUGHOST_EXE, "batch", "negative", "--output-dir", out_dir_, "-q", path("in.png")}, "/dev/full"},
       "plughost: error: "},
      {"list", {{PLUGHOST_EXE, "list"}, "/dev/full"}, "plughost: error: "},
      {"trace", {{PLUGHOST_EXE, "apply", "negative", path("in.png"), out_dir_ + "/t.png", "-q", "--trace", "/dev/full"}},
       "plughost: error: /dev/full: cannot write the trace (No space left on device)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Exit exit = run(c.launch, dir_);
    EXPECT_EQ(exit.status, 1);
    EXPECT_EQ(exit.err.compare(0, c.message.size(), c.message), 0) << exit.err;
    EXPECT_EQ(std::count(exit.err.begin(), exit.err.end(), '\n'), 1) << exit.err;
  }
}

TEST_F(EnvironmentFaults, AnInterruptDuringApplyWritesNothing) {
  make_files(1000);
  const std::string output = out_dir_ + "/out.png";
  host_test::write_file(output, old_);
  const std::string trace = path("trace");
  const Child child = start({{PLUGHOST_EXE, "apply", "median", path("in.png"), output, "-q", "-s", "Radius=30",
                              "--trace", trace}},
                            dir_);
  ASSERT_TRUE(wait_for(trace, "\"current\":10", child.pid)) << "the run ended before it could be interrupted";
  kill(child.pid, SIGINT);
  const Exit exit = finish(child);
  EXPECT_EQ(exit.status, 130);
  EXPECT_EQ(exit.err, "plughost: interrupted\n");
  EXPECT_EQ(entries_of(out_dir_), std::vector<std::string>{"out.png"});
  EXPECT_EQ(host_test::read_file(output), old_);
}

// Whatever was written before the interrupt is whole; nothing else is left.
TEST_F(EnvironmentFaults, AnInterruptDuringBatchLeavesOnlyWholeFiles) {
  make_files(600);
  std::vector<std::string> inputs;
  for (const char* name : {"a.png", "b.png", "c.png", "d.png", "e.png", "f.png"}) {
    std::filesystem::copy_file(path("in.png"), path(name));
    inputs.push_back(path(name));
  }
  for (const char* jobs : {"1", "3"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    std::filesystem::remove_all(out_dir_);
    const std::string results = path(std::string("results") + jobs);
    Launch launch{{PLUGHOST_EXE, "batch", "median", "--output-dir", out_dir_, "--jobs", jobs, "-q", "-s", "Radius=30"},
                  results};
    launch.argv.insert(launch.argv.end(), inputs.begin(), inputs.end());
    const Child child = start(launch, dir_);
    ASSERT_TRUE(wait_for(results, ": ok\n", child.pid)) << "the batch ended before it could be interrupted";
    kill(child.pid, SIGINT);
    const Exit exit = finish(child);
    EXPECT_EQ(exit.status, 130);
    EXPECT_EQ(exit.err, "plughost: interrupted\n");
    const std::vector<std::string> written = entries_of(out_dir_);
    EXPECT_LT(written.size(), inputs.size());
    for (const std::string& name : written) {
      SCOPED_TRACE(name);
      const Decoded got = read_png(out_dir_ + "/" + name);
      EXPECT_TRUE(got.ok && got.width == 600 && got.height == 600);
    }
  }
}

TEST_F(EnvironmentFaults, BatchGoesOnPastBadFilesAndCountsThem) {
  make_files(16);
  host_test::write_file(path("text.png"), "no image here\n");
  std::filesystem::copy_file(path("in.png"), path("second.png"));
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    std::filesystem::remove_all(out_dir_);
    const Exit exit = run({{PLUGHOST_EXE, "batch", "negative", "--output-dir", out_dir_, "--jobs", jobs, "-q",
                            path("in.png"), path("text.png"), path("missing.png"), path("second.png")}},
                          dir_);
    EXPECT_EQ(exit.status, 1);
    EXPECT_EQ(exit.out, path("in.png") + ": ok\n" + path("text.png") + ": FAIL not a PNG, JPEG, WebP or TIFF file\n" +
                            path("missing.png") + ": FAIL cannot open (No such file or directory)\n" +
                            path("second.png") + ": ok\n2 passed, 2 failed\n");
    EXPECT_EQ(entries_of(out_dir_), (std::vector<std::string>{"in.png", "second.png"}));
    for (const char* name : {"in.png", "second.png"}) {
      const Decoded got = read_png(out_dir_ + "/" + name);
      EXPECT_TRUE(got.ok);
      EXPECT_EQ(got.argb, negated(input_)) << name;
    }
  }
}

}  // namespace
}  // namespace hostile
