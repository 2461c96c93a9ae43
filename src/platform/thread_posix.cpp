/*
 * Gives POSIX threads a chosen stack size and turns SIGTERM, SIGINT and SIGHUP into callbacks on
 * an ordinary thread. The signal handler only writes one byte to a pipe. A detached watcher thread
 * reads those bytes and calls the user's function once per byte, outside signal context.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/thread.h"

namespace platform {

namespace {
// arg points at the std::function held by run_on_thread_with_stack; it stays alive because that
// function joins before returning.
void* thread_entry(void* arg) {
  auto* fn = static_cast<std::function<void()>*>(arg);
  (*fn)();
  return nullptr;
}

// Read end [0] is used by the watcher thread and write end [1] by the signal handler; -1 until the
// pipe is made.
int g_signal_pipe[2] = {-1, -1};

void on_exit_signal(int sig) {
  // Only async-signal-safe work here: hand the signal to the watcher thread.
  unsigned char b = static_cast<unsigned char>(sig);
  // One byte per signal, so the watcher calls on_signal once for each signal received.
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &b, 1);
}
}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, thread_entry, &fn);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  // The join keeps &fn valid for the whole run of the new thread.
  pthread_join(thread, nullptr);
  return true;
}

void watch_exit_signals(std::function<void()> on_signal) {
  static std::once_flag once;
  // Only the first call sets anything up; the function passed to any later call is ignored.
  std::call_once(once, [&] {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    std::thread([on_signal = std::move(on_signal)] {
      for (;;) {
        unsigned char b;
        ssize_t n = ::read(g_signal_pipe[0], &b, 1);
        // A read broken by a signal is retried; end of file or any other error ends the watcher
        // thread.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        on_signal();
      }
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = on_exit_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  });
}

}  // namespace platform
