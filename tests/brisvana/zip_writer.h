#pragma once
// A small zip writer for tests: any method the reader unpacks (stored, deflate, bzip2, zstd) and
// LZMA, which it refuses; ZIP64 size fields, a recorded Unix mode, and deliberate faults (a wrong
// CRC-32 or declared size).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct ZipEntrySpec {
  std::string name;
  std::string data;     // the uncompressed content
  uint16_t method = 8;  // 0 stored, 8 deflate, 12 bzip2, 14 LZMA, 93 zstd; any other: as stored
  std::optional<uint32_t> crc;            // recorded in place of the data's CRC-32
  std::optional<uint64_t> declared_size;  // recorded in place of the data's size
  bool zip64 = false;                     // sizes and offset in ZIP64 extra fields
  std::optional<uint32_t> unix_mode;      // recorded as made on Unix, with this mode
  uint16_t flags = 0;                     // general purpose flags (bit 0: encrypted)
};

class ZipWriter {
 public:
  explicit ZipWriter(const std::filesystem::path& path);
  // Writes the entry's local header and data at once; only its central record is kept.
  void add(const ZipEntrySpec& entry);
  // Writes the central directory and its end; with `zip64_end` the ZIP64 end records as well.
  void finish(bool zip64_end = false);

 private:
  std::ofstream out_;
  uint64_t offset_ = 0;
  uint64_t count_ = 0;
  std::string central_;
};

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntrySpec>& entries,
               bool zip64_end = false);

}  // namespace testing_support
