// The worker-process module: answers with their events and images, the
// host's errors carried across, a death and a cancel reported in one line,
// and a fresh child at the next call.
#include "host/engine/worker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include "host/engine/image_io.h"

namespace plughost::worker {
namespace {

// A handler with one request of each kind a user of the module makes.
Json handle(const Json& request, Context& context) {
  const std::string op = request.value("op", "");
  if (op == "widen") {
    // The image comes back twice as wide, its rows repeated.
    const SharedImage* in = context.image();
    SharedImage out = SharedImage::create(in->width() * 2, in->height());
    const size_t row = size_t(in->width()) * 4;
    for (int32_t y = 0; y < in->height(); ++y) {
      std::memcpy(out.data() + 2 * row * y, in->data() + row * y, row);
      std::memcpy(out.data() + 2 * row * y + row, in->data() + row * y, row);
    }
    for (int k = 0; k < 3; ++k) context.event({{"step", k}});
    context.reply_image(std::move(out));
    return getpid();
  }
  if (op == "invert") {
    SharedImage* image = context.image();
    for (size_t i = 0; i < image->bytes(); ++i) image->data()[i] = static_cast<uint8_t>(~image->data()[i]);
    return getpid();
  }
  if (op == "usage") throw UsageError("--set x=1: no gadget x");
  if (op == "image") throw ImageError("in.png: truncated");
  if (op == "crash") {
    const Stage stage("in PluginProcess");
    std::raise(SIGSEGV);
  }
  if (op == "wait") pause();
  return getpid();
}

TEST(Worker, AnswersWithEventsAndImagesBothWays) {
  Worker worker(handle);
  SharedImage image = SharedImage::create(3, 2);
  for (size_t i = 0; i < image.bytes(); ++i) image.data()[i] = static_cast<uint8_t>(i);
  std::vector<int> steps;
  const Answer widened = worker.call("x.plugin", {{"op", "widen"}}, &image,
                                     [&](const Json& event) { steps.push_back(event["step"].get<int>()); });
  EXPECT_EQ(steps, (std::vector<int>{0, 1, 2}));
  ASSERT_TRUE(widened.image);
  EXPECT_EQ(widened.image.width(), 6);
  EXPECT_EQ(widened.image.height(), 2);
  EXPECT_EQ(std::memcmp(widened.image.data() + 12, image.data(), 12), 0);
  EXPECT_NE(widened.value.get<pid_t>(), getpid());

  // In place: the memory sent is the memory the child changed.
  const Answer inverted = worker.call("x.plugin", {{"op", "invert"}}, &image);
  EXPECT_FALSE(inverted.image);
  EXPECT_EQ(image.data()[5], static_cast<uint8_t>(~5));
  EXPECT_EQ(inverted.value, widened.value);  // the same child, its state kept
}

TEST(Worker, TheHostsErrorsKeepTheirKind) {
  Worker worker(handle);
  EXPECT_THROW(worker.call("x.plugin", {{"op", "usage"}}), UsageError);
  EXPECT_THROW(worker.call("x.plugin", {{"op", "image"}}), ImageError);
  EXPECT_TRUE(worker.running());
}

TEST(Worker, ADeathOrACancelIsReportedAndTheNextCallStartsAfresh) {
  Worker worker(handle);
  const pid_t first = worker.call("x.plugin", {{"op", "pid"}}).value.get<pid_t>();
  try {
    worker.call("x.plugin", {{"op", "crash"}});
    ADD_FAILURE() << "answered";
  } catch (const Died& died) {
    EXPECT_EQ(std::string(died.what()).rfind("x.plugin crashed in PluginProcess (", 0), 0u) << died.what();
    EXPECT_FALSE(died.cancelled());
  }
  EXPECT_FALSE(worker.running());
  const pid_t second = worker.call("x.plugin", {{"op", "pid"}}).value.get<pid_t>();
  EXPECT_NE(second, first);

  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    worker.cancel();
  });
  try {
    worker.call("x.plugin", {{"op", "wait"}});
    ADD_FAILURE() << "answered";
  } catch (const Died& died) {
    EXPECT_TRUE(died.cancelled());
    EXPECT_EQ(std::string(died.what()), "x.plugin: cancelled");
  }
  canceller.join();
  EXPECT_NE(worker.call("x.plugin", {{"op", "pid"}}).value.get<pid_t>(), second);
}

TEST(Contained, StatusErrorsAndDeathsCrossOver) {
  EXPECT_EQ(run_contained("x.plugin", [] { return 7; }), 7);
  EXPECT_EQ(run_contained_text("x.plugin", [] { return std::string("entry"); }), "entry");
  EXPECT_THROW(run_contained("x.plugin", []() -> int { throw ImageError("in.png: truncated"); }), ImageError);
  try {
    run_contained("x.plugin", []() -> int {
      const Stage stage("while loading");
      std::raise(SIGBUS);
      return 0;
    });
    ADD_FAILURE() << "returned";
  } catch (const Died& died) {
    EXPECT_EQ(std::string(died.what()).rfind("x.plugin crashed while loading (", 0), 0u) << died.what();
  }
}

}  // namespace
}  // namespace plughost::worker
