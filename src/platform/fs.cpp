#include "platform/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/env.h"

namespace platform {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

namespace {
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status write_with_flags(const fs::path& path, std::string_view bytes, int flags) {
  int fd = ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return make_error(os_error_text(errno));
  Status s = write_all(fd, bytes);
  ::close(fd);
  return s;
}
}  // namespace

Status write_file(const fs::path& path, std::string_view bytes) {
  // Written in place, then cut to the new length: truncating to zero first makes ext4 flush the
  // file at close (its replace-by-truncate heuristic), which costs a disk wait on every write.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return make_error(os_error_text(errno));
  Status s = write_all(fd, bytes);
  if (s && ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
    s = make_error(os_error_text(errno));
  }
  ::close(fd);
  return s;
}

Status append_file(const fs::path& path, std::string_view bytes) {
  return write_with_flags(path, bytes, O_APPEND);
}

Result<std::string> read_file(const fs::path& path) {
  // Close-on-exec like every descriptor we open (a stream would leave it without).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(os_error_text(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return make_error(os_error_text(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

bool create_dirs(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  return fs::is_directory(path, ec);
}

std::string path_text(const fs::path& path) {
  return utf8_lossy(path.native());
}

Result<fs::path> current_exe() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error(os_error_text(ec.value()));
  return p;
}

}  // namespace platform
