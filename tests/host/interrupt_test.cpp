// Signals during writes: a signal that comes while any write is in progress
// waits until the last of them is done, then ends the process with 128 + N.
#include "host/engine/interrupt.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>

#include <gtest/gtest.h>

namespace plughost {
namespace {

struct Ending {
  int status = 0;
  bool alive_after_signal = false;  // the child reached its `alive` call
};

// Runs `body` in a child with the handler installed; `body` is given a call
// that tells the parent it is still running.
template <class Body>
Ending ending_of(Body body) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    install_interrupt_handler();
    body([&] { (void)!write(pipe_fds[1], "a", 1); });
    _exit(0);
  }
  close(pipe_fds[1]);
  Ending ending;
  char byte = 0;
  ending.alive_after_signal = read(pipe_fds[0], &byte, 1) == 1;
  close(pipe_fds[0]);
  waitpid(pid, &ending.status, 0);
  return ending;
}

TEST(Interrupt, SignalWaitsForEveryWriteInProgress) {
  // Two writes at once (two server threads): the first to finish must not
  // let the signal end the process under the second.
  const Ending ending = ending_of([](auto alive) {
    std::optional<WriteScope> first(std::in_place);
    std::optional<WriteScope> second(std::in_place);
    first.reset();
    raise(SIGTERM);
    if (interrupted()) alive();
    second->end();
    end_if_interrupted();
    _exit(4);  // not reached: the signal ends the process here
  });
  EXPECT_TRUE(ending.alive_after_signal);
  ASSERT_TRUE(WIFEXITED(ending.status));
  EXPECT_EQ(WEXITSTATUS(ending.status), 128 + SIGTERM);
}

TEST(Interrupt, SignalOutsideWritesEndsAtOnce) {
  const Ending ending = ending_of([](auto alive) {
    raise(SIGINT);
    alive();
  });
  EXPECT_FALSE(ending.alive_after_signal);
  ASSERT_TRUE(WIFEXITED(ending.status));
  EXPECT_EQ(WEXITSTATUS(ending.status), 128 + SIGINT);
}

}  // namespace
}  // namespace plughost
