// The in-process zip reader against archives of every method it reads, ZIP64 fields, and the
// faults a sound reader refuses.
#include "platform/zip_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "brisvana/zip_writer.h"
#include "support/temp_dir.h"

using platform::ZipReader;
using testing_support::TempDir;
using testing_support::write_zip;
using testing_support::ZipEntrySpec;

namespace {

// Text that compresses a little but not to nothing, long enough to span several 8 KiB pieces.
std::string sample(std::size_t size, unsigned seed = 1) {
  std::string out;
  out.reserve(size);
  unsigned x = seed;
  while (out.size() < size) {
    // A linear congruential step; bits 16 and up pick one of seven letters from 'a' to 'g', so the
    // text repeats enough to compress without collapsing, and a given seed always yields the same
    // bytes.
    x = x * 1103515245u + 12345u;
    out += static_cast<char>('a' + (x >> 16) % 7);
  }
  return out;
}

ZipReader open_ok(const std::filesystem::path& path) {
  auto opened = ZipReader::open(path);
  if (auto* e = std::get_if<ZipReader::OpenError>(&opened)) {
    // ADD_FAILURE records the message first; abort then ends the whole test binary, because
    // without an archive there is no ZipReader to return.
    ADD_FAILURE() << "open failed: " << e->text;
    std::abort();
  }
  return std::move(std::get<ZipReader>(opened));
}

ZipReader::OpenError open_error(const std::filesystem::path& path) {
  auto opened = ZipReader::open(path);
  EXPECT_TRUE(std::holds_alternative<ZipReader::OpenError>(opened));
  // When open succeeds unexpectedly, the EXPECT above has already failed and a default OpenError
  // comes back, so the caller's comparisons fail instead of crashing.
  if (auto* e = std::get_if<ZipReader::OpenError>(&opened)) return *e;
  return {};
}

// What read_all gathered from one entry: the final status, every piece joined in order, and the
// size of the largest piece, which the method tests bound by 8 KiB.
struct ReadBack {
  platform::Status status;
  std::string data;
  std::size_t largest_piece = 0;
};

// Callers open an entry first; this drains it. The sink appends each piece and returns an ok
// Status, so reading continues to the end.
ReadBack read_all(ZipReader& reader) {
  ReadBack r;
  r.status = reader.read_data([&](std::string_view piece) {
    r.data += piece;
    r.largest_piece = std::max(r.largest_piece, piece.size());
    return platform::Status();
  });
  return r;
}

// One parameter row. label becomes the test name suffix, method is the zip method code written for
// the entries, and zip64 turns on both the entries' ZIP64 extra fields and the ZIP64 end records.
struct MethodCase {
  const char* label;
  uint16_t method;
  bool zip64;
};

class ZipReaderMethods : public testing::TestWithParam<MethodCase> {};

TEST_P(ZipReaderMethods, ReadsEveryEntryWholeInPiecesOfAtMost8KiB) {
  const auto& c = GetParam();
  TempDir dir;
  const auto archive = dir.path() / "a.zip";
  // 100 KiB is 102400 bytes, which needs at least 13 pieces of 8192 bytes, so the piece bound is
  // actually exercised.
  const std::string big = sample(100 * 1024);
  // The directory entry is always written stored, whatever the case's method.
  write_zip(archive,
            {{.name = "big.bin", .data = big, .method = c.method, .zip64 = c.zip64},
             {.name = "empty.txt", .data = "", .method = c.method, .zip64 = c.zip64},
             {.name = "dir/", .data = "", .method = 0, .zip64 = c.zip64}},
            c.zip64);

  auto reader = open_ok(archive);
  ASSERT_EQ(reader.count(), 3u);

  auto first = reader.open_entry(0);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->name, "big.bin");
  EXPECT_EQ(first->size, big.size());
  auto r = read_all(reader);
  ASSERT_TRUE(r.status.ok()) << r.status.error();
  // EXPECT_TRUE rather than EXPECT_EQ keeps a mismatch from printing both 100 KiB strings.
  EXPECT_TRUE(r.data == big);
  EXPECT_LE(r.largest_piece, 8u * 1024);

  // Each entry is read through before the next open_entry call, since read_all works on the entry
  // opened last.
  auto second = reader.open_entry(1);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->size, 0u);
  r = read_all(reader);
  ASSERT_TRUE(r.status.ok()) << r.status.error();
  EXPECT_EQ(r.data, "");

  auto third = reader.open_entry(2);
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_EQ(third->name, "dir/");
}

TEST_P(ZipReaderMethods, ACrcMismatchIsInvalidChecksum) {
  const auto& c = GetParam();
  TempDir dir;
  const auto archive = dir.path() / "a.zip";
  // Only the recorded CRC-32 is wrong, so open_entry still succeeds and the mismatch is reported
  // by the read.
  write_zip(archive,
            {{.name = "bad.bin",
              .data = sample(20000),
              .method = c.method,
              .crc = 0x12345678,
              .zip64 = c.zip64}},
            c.zip64);
  auto reader = open_ok(archive);
  ASSERT_TRUE(reader.open_entry(0).ok());
  EXPECT_EQ(read_all(reader).status.error(), "Invalid checksum");
}

// Seven cases, each named after its label, giving names such as
// All/ZipReaderMethods.ACrcMismatchIsInvalidChecksum/deflate_zip64.
INSTANTIATE_TEST_SUITE_P(
    All, ZipReaderMethods,
    testing::Values(MethodCase{"stored", 0, false}, MethodCase{"deflate", 8, false},
                    MethodCase{"bzip2", 12, false}, MethodCase{"zstd", 93, false},
                    MethodCase{"stored_zip64", 0, true}, MethodCase{"deflate_zip64", 8, true},
                    MethodCase{"zstd_zip64", 93, true}),
    [](const auto& info) { return std::string(info.param.label); });

// A declared size is a limit: nothing past it reaches the sink, and data short of it is an error.
TEST(ZipReader, DataMustMatchTheDeclaredSize) {
  struct Case {
    uint16_t method;
    uint64_t declared;
  };
  const std::string data = sample(50000);
  // Declaring 100 against 50000 real bytes tests the limit: at most 100 bytes may reach the sink
  // before the error. Declaring 60000 tests data that ends short. Both cases must end in a failed
  // status.
  for (const Case c : {Case{8, 100}, Case{0, 100}, Case{93, 100}, Case{8, 60000}, Case{0, 60000}}) {
    SCOPED_TRACE(std::to_string(c.method) + " declared " + std::to_string(c.declared));
    TempDir dir;
    const auto archive = dir.path() / "a.zip";
    write_zip(archive,
              {{.name = "x.bin", .data = data, .method = c.method, .declared_size = c.declared}});
    auto opened = ZipReader::open(archive);
    // Failures are recorded and the loop continues, so one bad case does not hide the others as an
    // ASSERT would.
    if (auto* e = std::get_if<ZipReader::OpenError>(&opened)) {
      ADD_FAILURE() << e->text;
      continue;
    }
    auto& reader = std::get<ZipReader>(opened);
    auto entry = reader.open_entry(0);
    if (!entry) {
      ADD_FAILURE() << entry.error();
      continue;
    }
    auto r = read_all(reader);
    EXPECT_FALSE(r.status.ok());
    EXPECT_LE(r.data.size(), c.declared);
  }
}

TEST(ZipReader, OpenFailuresSayWhere) {
  TempDir dir;
  // A missing path fails at the File stage, with the OS text including error 2.
  auto missing = open_error(dir.path() / "none.zip");
  EXPECT_EQ(missing.where, ZipReader::OpenFailure::File);
  EXPECT_EQ(missing.text, "No such file or directory (os error 2)");

  // Opening the temporary directory itself also fails at the File stage.
  auto folder = open_error(dir.path());
  EXPECT_EQ(folder.where, ZipReader::OpenFailure::File);

  const auto junk = dir.path() / "junk.zip";
  { std::ofstream(junk) << "this is not an archive at all"; }
  auto not_zip = open_error(junk);
  // The file opens but is not an archive, so the failure moves to the Directory stage.
  EXPECT_EQ(not_zip.where, ZipReader::OpenFailure::Directory);
  EXPECT_FALSE(not_zip.text.empty());
}

TEST(ZipReader, ATruncatedArchiveHasNoDirectory) {
  TempDir dir;
  const auto archive = dir.path() / "a.zip";
  write_zip(archive, {{.name = "a.txt", .data = sample(30000)}, {.name = "b.txt", .data = "b"}});
  // Halving the file cuts away the central directory and end record written after the data, so no
  // directory can be found.
  std::filesystem::resize_file(archive, std::filesystem::file_size(archive) / 2);
  EXPECT_EQ(open_error(archive).where, ZipReader::OpenFailure::Directory);
}

TEST(ZipReader, AnArchiveWithoutEntriesCountsZero) {
  TempDir dir;
  const auto archive = dir.path() / "empty.zip";
  // With no entries, the writer emits only an end record.
  write_zip(archive, {});
  EXPECT_EQ(open_ok(archive).count(), 0u);
}

// Only stored, deflate, bzip2 and zstd entries are unpacked, whatever else the zip library can
// decode (LZMA); encryption is refused before the method.
TEST(ZipReader, EntriesItDoesNotUnpackFailWhenOpened) {
  struct Case {
    ZipEntrySpec entry;
    std::string error;
  };
  const Case cases[] = {
      {{.name = "lzma.bin", .data = sample(1000), .method = 14},
       "Compression method 14 is unsupported"},
      {{.name = "imploded.bin", .data = sample(1000), .method = 6},
       "Compression method 6 is unsupported"},
      {{.name = "xz.bin", .data = sample(1000), .method = 95},
       "Compression method 95 is unsupported"},
      {{.name = "secret.bin", .data = sample(1000), .method = 14, .flags = 1},
       "Encrypted file is unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.name);
    TempDir dir;
    const auto archive = dir.path() / "a.zip";
    // A readable first entry shows that the archive itself is sound; the refusal belongs to the
    // second entry alone and comes from open_entry, not from open.
    write_zip(archive, {{.name = "ok.txt", .data = "fine"}, c.entry});
    auto reader = open_ok(archive);
    ASSERT_EQ(reader.count(), 2u);
    ASSERT_TRUE(reader.open_entry(0).ok());
    EXPECT_EQ(read_all(reader).data, "fine");
    auto refused = reader.open_entry(1);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), c.error);
  }
}

TEST(ZipReader, ExecutableOnlyWhenTheArchiveRecordsIt) {
  TempDir dir;
  const auto archive = dir.path() / "a.zip";
  // Modes are octal: 0100755 is a regular file with execute bits and 0100644 one without. The
  // third entry has no unix_mode, so no Unix marker is written, and its .exe name must not make it
  // executable.
  write_zip(archive, {{.name = "run", .data = "x", .unix_mode = 0100755},
                      {.name = "plain", .data = "x", .unix_mode = 0100644},
                      {.name = "dos.exe", .data = "x"}});
  auto reader = open_ok(archive);
  std::vector<bool> executable;
  for (std::size_t i = 0; i < reader.count(); ++i) {
    auto e = reader.open_entry(i);
    ASSERT_TRUE(e.ok()) << e.error();
    executable.push_back(e->executable);
    // Each entry is read through before the next one is opened.
    ASSERT_TRUE(read_all(reader).status.ok());
  }
  EXPECT_EQ(executable, (std::vector<bool>{true, false, false}));
}

// Names marked UTF-8 and names without the mark reach the caller byte for byte, whatever the
// process's locale (tests run under "C").
TEST(ZipReader, NamesArriveAsStored) {
  TempDir dir;
  const auto archive = dir.path() / "a.zip";
  const std::vector<std::string> names = {"módulo/ñandú.txt", "caf\x82.txt", "plain.txt"};
  // Only the first name carries flag bit 0x800; the second holds a lone byte above 0x7F and has no
  // mark.
  write_zip(archive, {{.name = names[0], .data = "u", .flags = 0x800},
                      {.name = names[1], .data = "c"},
                      {.name = names[2], .data = "p"}});
  auto reader = open_ok(archive);
  ASSERT_EQ(reader.count(), 3u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto e = reader.open_entry(i);
    ASSERT_TRUE(e.ok()) << e.error();
    EXPECT_EQ(e->name, names[i]);
  }
}

}  // namespace
