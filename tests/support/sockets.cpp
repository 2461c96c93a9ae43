/*
 * Sets up sockets in known states for tests: client connections to loopback, a listener held by a
 * separately spawned helper program, and an in-process listener whose accept queue is filled.
 * ListenerProcess spawns the helper with address, port and mode as arguments, then blocks on the
 * helper's first output line until it says "listening" or the bound passes; any other line becomes
 * the error text. Its destructor kills the helper and polls for its exit, detaching it if it
 * outlives the bound. FullListener binds with a backlog of zero and hands its socket to
 * fill_accept_queue, keeping the client descriptors that fills it until destruction.
 */
#include "support/sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "support/accept_queue.h"
#include "support/temp_dir.h"

namespace testing_support {

namespace {

// How long a listener's process may take to report that it listens, or to end once killed: far
// above what a slow, busy machine takes, so reaching it means a hang.
constexpr std::chrono::seconds kProcessLimit{30};

// The first line the process writes to its output, without the line feed; nothing when the
// output ends or the limit passes first.
std::optional<std::string> first_line(int fd, std::chrono::milliseconds limit) {
  // One deadline covers the whole line: each poll gets only the time left, so many short reads
  // cannot stretch the wait past the limit.
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // An interrupted poll or read is retried against the same deadline; any other error, a timeout
    // (r == 0) or the end of the output (n == 0) gives nothing.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    // Reads may split or join lines, so bytes pile up until a line feed appears; anything after
    // the first feed is dropped, e.g. "listening\nmore" gives "listening".
    line.append(buffer, static_cast<std::size_t>(n));
    const auto feed = line.find('\n');
    if (feed != std::string::npos) return line.substr(0, feed);
  }
}

// The word the helper program takes as its third argument; the final return answers "idle" for a
// value outside the three cases.
const char* mode_name(ListenerMode mode) {
  switch (mode) {
    case ListenerMode::Idle:
      return "idle";
    case ListenerMode::Accepting:
      return "accepting";
    case ListenerMode::Full:
      return "full";
  }
  return "idle";
}

}  // namespace

int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On a failed connect the socket is closed here, so a -1 result leaves the caller owning no
  // descriptor.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

ListenerProcess::ListenerProcess(const std::string& address, uint16_t port, ListenerMode mode,
                                 bool v6_only) {
  what_ = "listener " + address + " port " + std::to_string(port);
  platform::SpawnRequest request;
  request.program = QUIMBREL_TEST_BIN_DIR "/hold_listener";
  request.args = {address, std::to_string(port), mode_name(mode)};
  if (v6_only) request.args.push_back("v6only");
  request.stdin_mode = platform::Stdio::Null;
  request.stdout_mode = platform::Stdio::Pipe;
  // On a spawn failure child_ stays empty: pid() then gives 0, running() gives false and the
  // destructor has nothing to kill.
  auto child = platform::spawn(request);
  if (!child) {
    error_ = what_ + ": " + child.error();
    return;
  }
  child_.emplace(std::move(*child));
  const auto said = first_line(child_->stdout_fd(), kProcessLimit);
  // An empty optional never equals a string, so ready_ is true only for the exact line
  // "listening"; the two branches below tell a silent or closed output apart from a line that says
  // something else.
  ready_ = said == "listening";
  if (!said) {
    error_ =
        what_ + ": no report of listening within " + std::to_string(kProcessLimit.count()) + " s";
  } else if (!ready_) {
    error_ = what_ + ": " + *said;
  }
}

ListenerProcess::~ListenerProcess() {
  // Nothing to kill when the spawn failed, or when running() already saw the exit through
  // try_wait.
  if (!child_ || ended_) return;
  (void)child_->kill();
  // try_wait is polled instead of a blocking wait, so a process that survives the kill cannot hang
  // the test; past the bound the test fails and the handle is detached.
  if (!wait_until([&] { return child_->try_wait().has_value(); }, kProcessLimit)) {
    ADD_FAILURE() << what_ << ": process " << child_->pid() << " still there "
                  << kProcessLimit.count() << " s after it was killed";
    child_->detach();
  }
}

bool ListenerProcess::running() {
  // ended_ latches the first status try_wait returns, so try_wait is never asked again for this
  // child once it has reported an end.
  if (child_ && !ended_ && child_->try_wait()) ended_ = true;
  return child_ && !ended_;
}

FullListener::FullListener(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Backlog 0 asks for the shortest accept queue, so few connects fill it; a failed bind or listen
  // leaves fd_ at -1 and ready() false.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 0) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // The listener's own address is passed so fill_accept_queue can connect to it; the client
  // sockets it opens are kept in queued_ and stay open until the destructor.
  full_ = fill_accept_queue(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr, queued_,
                            kProcessLimit);
}

FullListener::~FullListener() {
  // Queued clients are closed before the listener they are queued on.
  for (int c : queued_) ::close(c);
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace testing_support
