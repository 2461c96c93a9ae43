#include "platform/fs.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <set>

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

// Writes the bytes to the temporary file and swaps it in for the target; the temporary file is
// gone afterwards, whatever the outcome.
Status write_through(const fs::path& temp, const fs::path& path, std::string_view bytes) {
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return make_error(os_error_text(errno));
  Status s = write_all(fd, bytes);
  if (::close(fd) != 0 && s) s = make_error(os_error_text(errno));
  if (s) {
    // Swapped in rather than renamed over: ext4 flushes a file renamed over another (its
    // replace-by-rename safeguard), a disk wait per write; the exchange is as whole for readers.
    // Only with a regular file: a folder in the way must stay where it is.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
      ::unlink(temp.c_str());  // now the old content
      return s;
    }
    // No file to swap with yet, or a file system without exchange.
    if (::rename(temp.c_str(), path.c_str()) != 0) s = make_error(os_error_text(errno));
  }
  if (!s) ::unlink(temp.c_str());
  return s;
}

// This process's whole-file writes: the targets whose folder was cleared of temporary files that
// earlier runs left, and the numbers of our own temporary files that exist or may exist now.
struct Writes {
  std::mutex m;
  std::condition_variable idle;
  std::set<fs::path> swept;
  std::set<uint64_t> under_way;
  uint64_t counter = 0;
  bool ended = false;
};

Writes& writes() {
  // Never destroyed: a worker may still write while the process ends.
  static Writes* w = new Writes;
  return *w;
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The pid and number of a file named `<target name>.<pid>-<number>.tmp`; nothing for any other.
std::optional<std::pair<uint64_t, uint64_t>> temp_of(std::string_view name,
                                                     std::string_view target) {
  if (!name.starts_with(target) || !name.ends_with(".tmp")) return std::nullopt;
  name.remove_prefix(target.size());
  name.remove_suffix(4);
  if (!name.starts_with('.')) return std::nullopt;
  name.remove_prefix(1);
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid = name.substr(0, dash), number = name.substr(dash + 1);
  // Longer digit runs than any pid or counter are not ours.
  if (!all_digits(pid) || !all_digits(number) || pid.size() > 10 || number.size() > 19) {
    return std::nullopt;
  }
  return std::pair{std::stoull(std::string(pid)), std::stoull(std::string(number))};
}

bool process_alive(uint64_t pid) {
  if (pid == 0 || pid > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Removes the target's temporary files that a run ended mid-write left: those of a process that
// is gone, and those under our own pid (an earlier holder of it) that are not our writes under
// way. Another live process's file may be its write under way, and stays. Called under the lock.
void sweep_leftovers(const fs::path& target, const Writes& w) {
  const std::string name = target.filename().native();
  if (name.empty()) return;
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto temp = temp_of(it->path().filename().native(), name);
    if (!temp) continue;
    const auto [pid, number] = *temp;
    const bool ours = pid == static_cast<uint64_t>(::getpid());
    if (ours ? w.under_way.contains(number) : process_alive(pid)) continue;
    ::unlink(it->path().c_str());
  }
}

// Claims the number of a temporary file for a write of the target, first clearing the target's
// leftovers at its first write in this process; nothing once writes have ended.
std::optional<uint64_t> begin_write(const fs::path& target) {
  Writes& w = writes();
  std::lock_guard lock(w.m);
  if (w.ended) return std::nullopt;
  if (w.swept.insert(target).second) sweep_leftovers(target, w);
  w.under_way.insert(++w.counter);
  return w.counter;
}

// The temporary file of that number is gone.
void end_write(uint64_t number) {
  Writes& w = writes();
  std::lock_guard lock(w.m);
  w.under_way.erase(number);
  if (w.under_way.empty()) w.idle.notify_all();
}

}  // namespace

Status write_file(const fs::path& path, std::string_view bytes) {
  // A fresh temporary name per call, in the same folder so that the rename stays on one file
  // system; the rename swaps the whole file at once for every reader.
  const auto number = begin_write(path);
  if (!number) return make_error(os_error_text(ECANCELED));
  fs::path temp = path;
  temp += "." + std::to_string(::getpid()) + "-" + std::to_string(*number) + ".tmp";
  Status s = write_through(temp, path, bytes);
  end_write(*number);
  return s;
}

void end_file_writes() {
  Writes& w = writes();
  std::unique_lock lock(w.m);
  w.ended = true;
  w.idle.wait(lock, [&] { return w.under_way.empty(); });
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
