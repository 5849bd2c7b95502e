#include "host/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>

#include "host/errors.h"

namespace plughost {

namespace {

constexpr int kMaxWorkers = 256;

volatile sig_atomic_t g_interrupted = 0;
volatile sig_atomic_t g_writing = 0;
volatile sig_atomic_t g_worker_count = 0;
volatile sig_atomic_t g_stderr_terminal = 0;
volatile sig_atomic_t g_worker = 0;  // a batch worker: the parent speaks for it
pid_t g_workers[kMaxWorkers];

// Only async-signal-safe calls here.
void on_interrupt(int) {
  g_interrupted = 1;
  for (sig_atomic_t i = 0; i < g_worker_count; ++i) kill(g_workers[i], SIGINT);
  // A write in progress is abandoned by its writer, and a batch waits for its
  // workers to clean up: both then end with the same status.
  if (g_writing != 0 || g_worker_count != 0) return;
  if (g_worker != 0) _exit(kExitInterrupted);
  // The progress bar's line is cleared first.
  static const char kClear[] = "\r\033[K";
  static const char kMessage[] = "plughost: interrupted\n";
  if (g_stderr_terminal != 0) (void)!write(STDERR_FILENO, kClear, sizeof kClear - 1);
  (void)!write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  _exit(kExitInterrupted);
}

}  // namespace

void install_interrupt_handler() {
  g_stderr_terminal = isatty(STDERR_FILENO) == 1 ? 1 : 0;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

bool interrupted() { return g_interrupted != 0; }

WriteScope::WriteScope() { g_writing = 1; }
WriteScope::~WriteScope() { g_writing = 0; }

void add_worker(pid_t pid) {
  if (g_worker_count < kMaxWorkers) {
    g_workers[g_worker_count] = pid;
    g_worker_count = g_worker_count + 1;
  }
}

void forget_workers() { g_worker_count = 0; }

void become_worker() {
  g_worker_count = 0;
  g_worker = 1;
}

void say_interrupted() {
  if (g_worker != 0) return;
  static const char kClear[] = "\r\033[K";
  static const char kMessage[] = "plughost: interrupted\n";
  if (g_stderr_terminal != 0) (void)!write(STDERR_FILENO, kClear, sizeof kClear - 1);
  (void)!write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
}

}  // namespace plughost
