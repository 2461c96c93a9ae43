/*
 * Splits a child's stdout and stderr into lines by polling both pipes in one loop and feeding each
 * chunk read into that stream's own LineSplitter. Every line reaches the caller's callback as soon
 * as its chunk is read. A stream leaves the loop at end of file or a read error, once its
 * unterminated tail has been delivered and its descriptor closed.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"
#include "platform/line_splitter.h"
#include "platform/pipe_reader.h"

namespace platform {

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

void read_lines(int out_fd, int err_fd, const std::function<void(PipeLine)>& on_line) {
  const PipeLine::Kind kinds[2] = {PipeLine::Kind::Out, PipeLine::Kind::Err};
  // Cut mode delivers the first kMaxLine bytes of an overlong line instead of dropping it.
  LineSplitter lines[2] = {LineSplitter(LineSplitter::Overlong::Cut),
                          LineSplitter(LineSplitter::Overlong::Cut)};
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  char buf[65536];

  auto finish = [&](int i) {
    if (auto last = lines[i].finish()) on_line(PipeLine{kinds[i], std::move(*last)});
    ::close(fds[i].fd);
    // poll ignores a negative descriptor, and the loop ends once both entries are -1.
    fds[i].fd = -1;
  };

  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      // A failed poll ends every stream still open: each one gets an Error line, then its tail,
      // then it is closed.
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0) continue;
        on_line(PipeLine{PipeLine::Kind::Error, os_error_text(err)});
        finish(i);
      }
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0) {
        // A retryable read is skipped; poll reports the descriptor again on the next round.
        if (errno == EINTR || errno == EAGAIN) continue;
        on_line(PipeLine{PipeLine::Kind::Error, os_error_text(errno)});
        finish(i);
        continue;
      }
      if (n == 0) {
        finish(i);
        continue;
      }
      lines[i].feed(std::string_view(buf, static_cast<std::size_t>(n)), [&](std::string_view line) {
        on_line(PipeLine{kinds[i], std::string(line)});
        return true;
      });
    }
  }
}

}  // namespace platform
