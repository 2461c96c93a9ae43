#pragma once
// Zip archives read in place from their file: the central directory once (ZIP64 included), then
// each entry's data streamed through a fixed 8 KiB buffer, never held whole. Stored, deflate,
// bzip2 and zstd entries; each entry's CRC-32 is checked when its end is read.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "platform/result.h"

namespace platform {

class ZipReader {
 public:
  // Why an open failed: the file itself (the system's error text, e.g. "No such file or directory
  // (os error 2)"), or its directory (the reader's text, without a prefix).
  enum class OpenFailure { File, Directory };
  struct OpenError {
    OpenFailure where;
    std::string text;
  };

  // Opens the archive file and reads its central directory. No local header is read here: a
  // damaged one fails when its entry is opened.
  static std::variant<ZipReader, OpenError> open(const std::filesystem::path& archive);

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  // The number of entries that the directory's end record declares (the ZIP64 one where
  // present). Entries are numbered 0 .. count() - 1 in the order of their local headers in the
  // file, which is the order the zip library hands them over in.
  std::size_t count() const;

  struct Entry {
    std::string name;         // the stored name, byte for byte up to its first NUL
    uint64_t size = 0;        // the declared uncompressed size
    bool executable = false;  // the archive records an execute permission for it
  };
  // Opens entry `index` (entries are opened in increasing order). Errors (invalid local header,
  // encryption, a compression method other than stored, deflate, bzip2 and zstd, read error)
  // are the reader's texts.
  Result<Entry> open_entry(std::size_t index);

  // Streams the data of the entry last opened to `sink` in pieces of at most 8 KiB; `sink`
  // returns an error text to stop. Never more than the declared size is handed over (more, or
  // less, is an error); a CRC-32 mismatch gives "Invalid checksum".
  Status read_data(const std::function<Status(std::string_view piece)>& sink);

  struct Impl;

 private:
  explicit ZipReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
