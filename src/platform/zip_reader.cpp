#include "platform/zip_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/fs.h"

namespace platform {

namespace {

constexpr std::size_t kDataBuffer = 8 * 1024;
// What the reader takes from the file per read; it holds one such block at a time.
constexpr std::size_t kFileBlock = 64 * 1024;

// libarchive's text for a CRC-32 mismatch of an entry's data.
constexpr std::string_view kBadCrcPrefix = "ZIP bad CRC";

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// One libarchive reader over the shared archive file. It keeps its own position and reads with
// pread, so the counting pass and the reading pass never move each other's offset.
class Handle {
 public:
  Handle(int fd, int64_t size) : fd_(fd), size_(size), block_(kFileBlock) {}
  ~Handle() {
    if (archive_ != nullptr) archive_read_free(archive_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Failure: libarchive's text.
  Status open() {
    archive_ = archive_read_new();
    if (archive_ == nullptr) return make_error(os_error_text(ENOMEM));
    archive_read_support_format_zip_seekable(archive_);
    archive_read_set_read_callback(archive_, &Handle::read);
    archive_read_set_seek_callback(archive_, &Handle::seek);
    archive_read_set_skip_callback(archive_, &Handle::skip);
    archive_read_set_callback_data(archive_, this);
    if (archive_read_open1(archive_) != ARCHIVE_OK) return make_error(error_text());
    return {};
  }

  archive* get() const { return archive_; }

  std::string error_text() const {
    const char* text = archive_error_string(archive_);
    return text != nullptr ? text : "Unknown zip reader error";
  }

 private:
  static la_ssize_t read(archive* a, void* self_ptr, const void** buffer) {
    auto* self = static_cast<Handle*>(self_ptr);
    for (;;) {
      ssize_t n = ::pread(self->fd_, self->block_.data(), self->block_.size(), self->pos_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        archive_set_error(a, err, "%s", os_error_text(err).c_str());
        return ARCHIVE_FATAL;
      }
      self->pos_ += n;
      *buffer = self->block_.data();
      return n;
    }
  }

  static la_int64_t seek(archive* a, void* self_ptr, la_int64_t offset, int whence) {
    auto* self = static_cast<Handle*>(self_ptr);
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? self->pos_ : self->size_;
    if (offset < -base) {
      archive_set_error(a, EINVAL, "Seek before the start of the archive");
      return ARCHIVE_FATAL;
    }
    self->pos_ = base + offset;
    return self->pos_;
  }

  static la_int64_t skip(archive*, void* self_ptr, la_int64_t request) {
    auto* self = static_cast<Handle*>(self_ptr);
    const int64_t left = self->pos_ < self->size_ ? self->size_ - self->pos_ : 0;
    const int64_t skipped = request < left ? request : left;
    self->pos_ += skipped;
    return skipped;
  }

  int fd_;
  int64_t size_;
  int64_t pos_ = 0;
  std::vector<char> block_;
  archive* archive_ = nullptr;
};

// libarchive turns names marked UTF-8 into the locale's charset, and under the "C" locale it
// cannot and drops them. Header reads run under a UTF-8 locale, so such a name arrives whole.
class Utf8Names {
 public:
  Utf8Names() {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (utf8 != locale_t{}) previous_ = uselocale(utf8);
  }
  ~Utf8Names() {
    if (previous_ != locale_t{}) uselocale(previous_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t previous_{};
};

uint16_t le16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(le16(p)) | (static_cast<uint32_t>(le16(p + 2)) << 16);
}
uint64_t le64(const unsigned char* p) {
  return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

bool read_at(int fd, int64_t offset, unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// What the reader takes from the central directory itself: the number of entries its end record
// declares, and where each entry's local header lies, in file order (the order in which the
// zip library hands the entries over).
struct Directory {
  uint64_t declared = 0;
  std::vector<int64_t> local_headers;
};

constexpr std::size_t kEndRecord = 22;
constexpr uint32_t kMax32 = 0xffffffff;

// The end record is the last one in the file's final 64 KiB (its comment is at most that
// long); a ZIP64 end record, named by the locator just before it, holds the wide fields.
std::optional<Directory> read_directory(int fd, int64_t size) {
  if (size < static_cast<int64_t>(kEndRecord)) return std::nullopt;
  const int64_t tail_size = std::min<int64_t>(size, kEndRecord + 0xffff + 20);
  std::vector<unsigned char> tail(static_cast<std::size_t>(tail_size));
  const int64_t tail_at = size - tail_size;
  if (!read_at(fd, tail_at, tail.data(), tail.size())) return std::nullopt;
  int64_t end = -1;
  for (int64_t i = tail_size - static_cast<int64_t>(kEndRecord); i >= 0; --i) {
    if (std::memcmp(&tail[static_cast<std::size_t>(i)], "PK\5\6", 4) == 0) {
      end = i;
      break;
    }
  }
  if (end < 0) return std::nullopt;
  const unsigned char* record = &tail[static_cast<std::size_t>(end)];
  const int64_t end_at = tail_at + end;
  Directory dir;
  dir.declared = le16(record + 10);
  uint64_t cd_size = le32(record + 12);
  uint64_t cd_offset = le32(record + 16);
  // Where the directory really starts: an archive with data before it (a self-extractor) has
  // every offset shifted by that much, as the zip library also assumes.
  int64_t cd_start = end_at - static_cast<int64_t>(cd_size);
  if (end >= 20 && std::memcmp(record - 20, "PK\6\7", 4) == 0) {
    unsigned char wide[56];
    const uint64_t wide_at = le64(record - 20 + 8);
    if (wide_at > static_cast<uint64_t>(size) ||
        !read_at(fd, static_cast<int64_t>(wide_at), wide, sizeof wide) ||
        std::memcmp(wide, "PK\6\6", 4) != 0) {
      return std::nullopt;
    }
    dir.declared = le64(wide + 32);
    cd_size = le64(wide + 40);
    cd_offset = le64(wide + 48);
    cd_start = static_cast<int64_t>(cd_offset);
  }
  if (cd_start < 0 || cd_size > static_cast<uint64_t>(size)) return std::nullopt;
  const int64_t shift = cd_start - static_cast<int64_t>(cd_offset);

  std::vector<unsigned char> cd(static_cast<std::size_t>(cd_size));
  if (!read_at(fd, cd_start, cd.data(), cd.size())) return std::nullopt;
  for (std::size_t at = 0; at + 46 <= cd.size() && std::memcmp(&cd[at], "PK\1\2", 4) == 0;) {
    const unsigned char* r = &cd[at];
    const std::size_t name = le16(r + 28), extra = le16(r + 30), comment = le16(r + 32);
    if (at + 46 + name + extra > cd.size()) break;
    uint64_t local = le32(r + 42);
    if (local == kMax32) {
      // The ZIP64 field holds, in order, only the values whose 32-bit fields are full.
      const unsigned char* e = r + 46 + name;
      for (std::size_t k = 0; k + 4 <= extra;) {
        const std::size_t len = le16(e + k + 2);
        if (le16(e + k) == 0x0001) {
          std::size_t skip = 0;
          if (le32(r + 24) == kMax32) skip += 8;
          if (le32(r + 20) == kMax32) skip += 8;
          if (skip + 8 <= len && k + 4 + len <= extra) local = le64(e + k + 4 + skip);
          break;
        }
        k += 4 + len;
      }
    }
    dir.local_headers.push_back(static_cast<int64_t>(local) + shift);
    at += 46 + name + extra + comment;
  }
  std::sort(dir.local_headers.begin(), dir.local_headers.end());
  dir.local_headers.erase(std::unique(dir.local_headers.begin(), dir.local_headers.end()),
                          dir.local_headers.end());
  return dir;
}

// Methods whose entries are unpacked: stored, deflate, bzip2 and zstd.
bool method_supported(uint16_t method) {
  return method == 0 || method == 8 || method == 12 || method == 93;
}

// ARCHIVE_WARN is not a failure of a header (e.g. a name that the locale cannot show).
bool header_failed(int r) {
  return r != ARCHIVE_OK && r != ARCHIVE_WARN;
}

}  // namespace

struct ZipReader::Impl {
  Impl(int fd, int64_t size) : file(fd), reader(fd, size) {}

  FileDescriptor file;
  Handle reader;
  std::size_t count = 0;
  std::vector<int64_t> local_headers;
  std::size_t next_index = 0;

  // The entry last opened.
  bool entry_open = false;
  uint64_t declared = 0;
  // A first piece read at open, so that an entry the reader cannot decode at all fails there.
  std::optional<la_ssize_t> primed;
  std::array<char, kDataBuffer> buffer{};
};

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

std::variant<ZipReader, ZipReader::OpenError> ZipReader::open(const std::filesystem::path& path) {
  Utf8Names names;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OpenError{OpenFailure::File, os_error_text(errno)};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return OpenError{OpenFailure::File, os_error_text(err)};
  }
  auto impl = std::make_unique<Impl>(fd, static_cast<int64_t>(st.st_size));

  // libarchive keeps the directory's count and each entry's method to itself.
  auto dir = read_directory(fd, static_cast<int64_t>(st.st_size));
  if (dir && dir->declared == 0) return ZipReader(std::move(impl));
  if (auto s = impl->reader.open(); !s) return OpenError{OpenFailure::Directory, s.error()};
  if (!dir)
    return OpenError{OpenFailure::Directory, "Cannot find the end of the central directory"};
  impl->count = static_cast<std::size_t>(dir->declared);
  impl->local_headers = std::move(dir->local_headers);
  return ZipReader(std::move(impl));
}

std::size_t ZipReader::count() const {
  return impl_->count;
}

Result<ZipReader::Entry> ZipReader::open_entry(std::size_t index) {
  Utf8Names names;
  Impl& d = *impl_;
  d.entry_open = false;
  d.primed.reset();
  if (index < d.next_index || index >= d.count) {
    return make_error("Zip entry " + std::to_string(index) + " cannot be opened out of order");
  }
  archive_entry* entry = nullptr;
  while (d.next_index <= index) {
    int r = archive_read_next_header(d.reader.get(), &entry);
    ++d.next_index;
    if (r == ARCHIVE_EOF) return make_error("Truncated ZIP file data");
    if (header_failed(r)) return make_error(d.reader.error_text());
  }

  if (archive_entry_is_encrypted(entry)) return make_error("Encrypted file is unsupported");
  // The zip library decodes the method that the local header names, LZMA among others.
  unsigned char local[30];
  if (index < d.local_headers.size() &&
      read_at(d.file.get(), d.local_headers[index], local, sizeof local) &&
      std::memcmp(local, "PK\3\4", 4) == 0 && !method_supported(le16(local + 8))) {
    return make_error("Compression method " + std::to_string(le16(local + 8)) + " is unsupported");
  }
  // The seekable reader takes every size from the central directory; an entry without one
  // could not be held to it.
  if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0) {
    return make_error("Zip entry without a declared size");
  }
  Entry out;
  const char* name = archive_entry_pathname(entry);
  out.name = name != nullptr ? name : "";
  out.size = static_cast<uint64_t>(archive_entry_size(entry));
  out.executable = (archive_entry_perm(entry) & 0111) != 0;

  // An entry whose method the reader cannot decode is refused on its first read, as a failure of
  // that entry alone (ARCHIVE_FAILED); everything else that reading finds belongs to the data.
  la_ssize_t n = archive_read_data(d.reader.get(), d.buffer.data(), d.buffer.size());
  if (n == ARCHIVE_FAILED) return make_error(d.reader.error_text());
  d.primed = n;
  d.declared = out.size;
  d.entry_open = true;
  return out;
}

Status ZipReader::read_data(const std::function<Status(std::string_view piece)>& sink) {
  Impl& d = *impl_;
  if (!d.entry_open) return make_error("No zip entry is open");
  d.entry_open = false;
  uint64_t total = 0;
  for (;;) {
    la_ssize_t n = 0;
    if (d.primed) {
      n = *d.primed;
      d.primed.reset();
    } else {
      n = archive_read_data(d.reader.get(), d.buffer.data(), d.buffer.size());
    }
    if (n < 0) {
      std::string text = d.reader.error_text();
      if (text.compare(0, kBadCrcPrefix.size(), kBadCrcPrefix) == 0)
        return make_error("Invalid checksum");
      return make_error(text);
    }
    if (n == 0) break;
    const auto size = static_cast<uint64_t>(n);
    if (size > d.declared - total) {
      return make_error("Zip entry data is longer than its declared size of " +
                        std::to_string(d.declared) + " bytes");
    }
    if (auto s = sink(std::string_view(d.buffer.data(), static_cast<std::size_t>(n))); !s) return s;
    total += size;
  }
  if (total != d.declared) {
    return make_error("Zip entry data is shorter than its declared size of " +
                      std::to_string(d.declared) + " bytes");
  }
  return {};
}

}  // namespace platform
