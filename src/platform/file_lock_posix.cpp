#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_lock.h"
#include "platform/fs.h"

namespace platform {

struct FileLock::Impl {
  int fd = -1;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

FileLock::FileLock(State state, std::unique_ptr<Impl> impl, std::string error)
    : state_(state), impl_(std::move(impl)), error_(std::move(error)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

FileLock FileLock::try_take(const std::filesystem::path& path) {
  // Close-on-exec: a child that outlives us (the engine does, on purpose) would otherwise keep
  // the lock after we are gone. Read-only is enough for flock.
  auto impl = std::make_unique<Impl>();
  impl->fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (impl->fd < 0) return FileLock(State::Failed, nullptr, os_error_text(errno));
  // A flock belongs to the open file, not to the process: it conflicts with every other open of
  // the file, and it goes with the last descriptor, at exit or at a crash.
  while (::flock(impl->fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return FileLock(State::Busy, nullptr, {});
    return FileLock(State::Failed, nullptr, os_error_text(errno));
  }
  return FileLock(State::Held, std::move(impl), {});
}

}  // namespace platform
