// The second program's engine archive extraction: archives from the usual tools and from our own
// writer, hostile names, one status per entry, and the first error ending it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "brisvana/zip_writer.h"
#include "main/brisvana/engine_extract.h"
#include "main/status.h"
#include "support/engine_fixture.h"
#include "support/launcher_harness.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using launcher::brisvana::entry_relative_path;
using launcher::brisvana::extract_ollama_zip;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_zip;
using testing_support::ZipEntrySpec;

namespace {

// The zip library's text for a local header without its signature.
const std::string kDamagedHeader = "Damaged Zip archive";

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // Writes in binary mode after creating the parent folders.
  std::ofstream(path, std::ios::binary) << text;
}

// Every regular file under `root`, as relative paths with "/".
std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> out;
  // Directories are left out and the list is sorted, so the comparison does not depend on the
  // order the filesystem lists entries in.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool is_executable(const fs::path& p) {
  // Only the owner's execute bit is checked.
  return (fs::status(p).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

void run(const std::string& command) {
  // std::system runs the command through the shell. A nonzero result fails the assertion and
  // returns from run only, not from the test.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// dest_ is declared after dir_ and initialized from it. Members initialize in declaration order,
// so moving dest_ above dir_ would read a TempDir that does not exist yet.
class Extraction : public testing::Test {
 protected:
  Extraction() : harness_(testing_support::no_setup()) {}

  launcher::brisvana::BootstrapInputs inputs() const {
    // The inputs carry the harness's app, so extraction statuses reach its headless shell. The
    // ports do not matter for extraction.
    return {harness_.app(), 11434, 7860, false};
  }
  platform::Status extract(const fs::path& archive) {
    return extract_ollama_zip(archive, dest_, inputs());
  }
  std::vector<nlohmann::json> statuses() {
    return testing_support::status_events(harness_.headless());
  }

  // A small engine-like tree to pack with outside tools: a runnable program, a library below
  // folders, a text file.
  fs::path make_tree() {
    const fs::path tree = dir_.path() / "tree";
    write_text(tree / "ollama.exe", "#!/bin/sh\necho engine\n");
    fs::permissions(tree / "ollama.exe", fs::perms::owner_all | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read |
                                             fs::perms::others_exec);
    write_text(tree / "lib" / "ollama" / "runner.dll", std::string(200000, 'r'));
    write_text(tree / "notes.txt", "notas\n");
    return tree;
  }

  void expect_tree_extracted() {
    // Three regular files with their content. The execute bit set on ollama.exe in the tree must
    // survive, and notes.txt must not gain one.
    EXPECT_EQ(files_under(dest_),
              (std::vector<std::string>{"lib/ollama/runner.dll", "notes.txt", "ollama.exe"}));
    EXPECT_EQ(read_text(dest_ / "lib" / "ollama" / "runner.dll"), std::string(200000, 'r'));
    EXPECT_EQ(read_text(dest_ / "ollama.exe"), "#!/bin/sh\necho engine\n");
    EXPECT_TRUE(is_executable(dest_ / "ollama.exe"));
    EXPECT_FALSE(is_executable(dest_ / "notes.txt"));
  }

  TempDir dir_;
  fs::path dest_ = dir_.path() / "dest";
  testing_support::LauncherHarness harness_;
};

TEST_F(Extraction, UnpacksWhatZipMade) {
  const fs::path tree = make_tree();
  const fs::path archive = dir_.path() / "ollama-windows-amd64.zip";
  // Zipping from inside the tree keeps the entry names relative to it.
  run("cd '" + tree.string() + "' && zip -qr '" + archive.string() + "' .");
  // create_directory returns true only if dest_ did not already exist.
  ASSERT_TRUE(fs::create_directory(dest_));

  auto s = extract(archive);
  ASSERT_TRUE(s.ok()) << s.error();
  expect_tree_extracted();
  EXPECT_TRUE(fs::is_directory(dest_ / "lib"));
}

TEST_F(Extraction, UnpacksWhatBsdtarMade) {
  const fs::path tree = make_tree();
  for (const char* method : {"deflate", "store"}) {
    SCOPED_TRACE(method);
    const fs::path archive = dir_.path() / (std::string(method) + ".zip");
    run("cd '" + tree.string() + "' && bsdtar --format zip --options zip:compression=" + method +
        " -cf '" + archive.string() + "' ollama.exe lib notes.txt");
    // dest_ is emptied on each pass, so files from the deflate pass cannot satisfy the checks of
    // the store pass.
    fs::remove_all(dest_);
    fs::create_directory(dest_);
    auto s = extract(archive);
    ASSERT_TRUE(s.ok()) << s.error();
    expect_tree_extracted();
  }
}

// Entries of every method our own writer makes, with ZIP64 fields, and folders made on demand.
TEST_F(Extraction, UnpacksBzip2ZstdAndZip64Entries) {
  const fs::path archive = dir_.path() / "a.zip";
  const std::string big(300000, 'z');
  // dest_ is never created here: extraction must create it, along with zs/deep, on demand.
  write_zip(archive,
            {{.name = "bz/a.bin", .data = big, .method = 12},
             {.name = "zs/deep/b.bin", .data = big + "b", .method = 93, .zip64 = true},
             {.name = "c.txt", .data = "c", .method = 0, .zip64 = true}},
            true);
  auto s = extract(archive);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(read_text(dest_ / "bz" / "a.bin"), big);
  EXPECT_EQ(read_text(dest_ / "zs" / "deep" / "b.bin"), big + "b");
  EXPECT_EQ(read_text(dest_ / "c.txt"), "c");
}

TEST(EntryRelativePath, KeepsOnlyPlainNames) {
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {"ollama.exe", "ollama.exe"},
      {"lib/ollama/x.dll", fs::path("lib") / "ollama" / "x.dll"},
      {"lib\\ollama\\x.dll", fs::path("lib") / "ollama" / "x.dll"},
      {"../../evil.dll", "evil.dll"},
      {"a/../../b/./c", fs::path("a") / "b" / "c"},
      {"C:/x/y.txt", fs::path("x") / "y.txt"},
      {"c:x.txt", "x.txt"},
      {"/etc/passwd", fs::path("etc") / "passwd"},
      {"//server/share/s.txt", "s.txt"},
      {"\\\\?\\C:\\v\\w.txt", fs::path("v") / "w.txt"},
      {"\\\\?\\UNC\\server\\share\\u.txt", "u.txt"},
      {"\\\\.\\COM1\\d.txt", "d.txt"},
      {std::string("name.txt\0/../../x", 17), "name.txt"},
      {"1:not-a-drive", "1:not-a-drive"},
      {"../", ""},
      {"..", ""},
  };
  for (const auto& [stored, expected] : cases) {
    EXPECT_EQ(entry_relative_path(stored), expected) << stored;
  }
}

// Hostile names land inside the destination and nowhere else.
TEST_F(Extraction, NamesNeverReachOutsideTheDestination) {
  const fs::path archive = dir_.path() / "a.zip";
  write_zip(archive, {{.name = "../../evil.dll", .data = "evil"},
                      {.name = "C:/x/y.txt", .data = "y"},
                      {.name = "/abs/z.txt", .data = "z"},
                      {.name = "..\\..\\w.txt", .data = "w"},
                      {.name = "../up/", .data = ""}});
  auto s = extract(archive);
  ASSERT_TRUE(s.ok()) << s.error();
  // Only the archive and files under dest/ exist, so no name escaped to dir_ or above it.
  EXPECT_EQ(files_under(dir_.path()),
            (std::vector<std::string>{"a.zip", "dest/abs/z.txt", "dest/evil.dll", "dest/w.txt",
                                      "dest/x/y.txt"}));
  // The folder entry "../up/" becomes an empty folder dest/up.
  EXPECT_TRUE(fs::is_directory(dest_ / "up"));
}

TEST_F(Extraction, OneStatusPerEntry) {
  const fs::path archive = dir_.path() / "a.zip";
  // Three entries, one of them a folder, give three statuses. The percents 33, 66 and 100 are
  // k*100/3 truncated, for k = 1, 2 and 3.
  write_zip(archive, {{.name = "a/", .data = ""},
                      {.name = "a/b.txt", .data = "b"},
                      {.name = "c.txt", .data = "c", .method = 93}});
  ASSERT_TRUE(extract(archive).ok());
  const auto shown = statuses();
  ASSERT_EQ(shown.size(), 3u);
  const int expected[] = {33, 66, 100};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(shown[i]["phase"], "extract");
    EXPECT_EQ(shown[i]["percent"], expected[i]);
    EXPECT_EQ(shown[i]["message"], "Extrayendo Ollama — " + std::to_string(expected[i]) + "%");
  }
  EXPECT_NE(harness_.log().find("Extrayendo Ollama — 66%\n"), std::string::npos);
}

TEST_F(Extraction, AnArchiveWithoutEntriesChangesNothing) {
  const fs::path archive = dir_.path() / "empty.zip";
  write_zip(archive, {});
  // The only event is this set_status call. An archive without entries publishes nothing, so the
  // status keeps 0 percent and this message.
  launcher::brisvana::set_status(harness_.app(), "extract", 0, "Extrayendo Ollama...");
  ASSERT_TRUE(extract(archive).ok());
  const auto shown = statuses();
  ASSERT_EQ(shown.size(), 1u);
  auto now = launcher::current_status_copy(harness_.app());
  EXPECT_EQ(now.percent, 0);
  EXPECT_EQ(now.message, "Extrayendo Ollama...");
}

// Files already there are overwritten whole; others are left alone.
TEST_F(Extraction, OverwritesItsOwnPathsOnly) {
  // The old file is 5000 bytes. Reading back exactly "new" shows the file was truncated rather
  // than written over in place.
  write_text(dest_ / "ollama.exe", std::string(5000, 'o'));
  write_text(dest_ / "models" / "keep.bin", "keep");
  const fs::path archive = dir_.path() / "a.zip";
  write_zip(archive, {{.name = "ollama.exe", .data = "new"}});
  ASSERT_TRUE(extract(archive).ok());
  EXPECT_EQ(read_text(dest_ / "ollama.exe"), "new");
  EXPECT_EQ(read_text(dest_ / "models" / "keep.bin"), "keep");
}

// Breaks the signature of the archive's local header number `index` (from 0).
void damage_local_header(const fs::path& archive, std::size_t index) {
  std::string bytes = read_text(archive);
  std::size_t at = std::string::npos;
  // at starts as npos, so at + 1 wraps to 0 and the first search starts at the beginning. Each
  // further round finds the next signature.
  for (std::size_t i = 0; i <= index; ++i) at = bytes.find("PK\3\4", at + 1);
  ASSERT_NE(at, std::string::npos);
  // Only the fourth byte of the signature changes.
  bytes[at + 3] = 9;
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
}

// The first error ends the extraction: what came before stays, and so does the archive.
TEST_F(Extraction, FailuresKeepWhatWasWritten) {
  struct Case {
    const char* label;
    ZipEntrySpec second;
    std::string error;  // exact, a prefix when it ends with "*", any error when empty
    bool damaged_header = false;
  };
  const std::string data(40000, 'd');
  const std::vector<Case> cases = {
      {"crc", {.name = "b.bin", .data = data, .crc = 0xdeadbeef}, "Invalid checksum"},
      {"crc_zstd", {.name = "b.bin", .data = data, .method = 93, .crc = 1}, "Invalid checksum"},
      {"longer", {.name = "b.bin", .data = data, .declared_size = 10}, ""},
      {"encrypted", {.name = "b.bin", .data = data, .method = 0, .flags = 1}, "Encrypted*"},
      {"lzma",
       {.name = "b.bin", .data = data, .method = 14},
       "Compression method 14 is unsupported"},
      // Still one of three entries: the percent is the directory's count, not the headers'.
      {"damaged_header", {.name = "b.bin", .data = data}, kDamagedHeader, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dest_);
    const fs::path archive = dir_.path() / (std::string(c.label) + ".zip");
    // The middle entry is the one that fails, so a.txt is already written and c.txt is never
    // reached.
    write_zip(archive,
              {{.name = "a.txt", .data = "first"}, c.second, {.name = "c.txt", .data = "c"}});
    // Index 1 is the second local header, the one of b.bin.
    if (c.damaged_header) damage_local_header(archive, 1);
    auto s = extract(archive);
    ASSERT_FALSE(s.ok());
    if (c.error.empty()) {
      // ours or the reader's own size check, whichever sees it first
    } else if (c.error.back() == '*') {
      EXPECT_EQ(s.error().rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << s.error();
    } else {
      EXPECT_EQ(s.error(), c.error);
    }
    EXPECT_EQ(read_text(dest_ / "a.txt"), "first");
    EXPECT_FALSE(fs::exists(dest_ / "c.txt"));
    // If b.bin was partly written, its size never exceeds the declared size, or the data size when
    // none is declared.
    if (fs::exists(dest_ / "b.bin")) {
      EXPECT_LE(fs::file_size(dest_ / "b.bin"), c.second.declared_size.value_or(data.size()));
    }
    // The archive of each case keeps its own name and must still exist after the failure.
    EXPECT_TRUE(fs::exists(archive));
  }
  // The percent never went past the first entry.
  for (const auto& s : statuses()) EXPECT_EQ(s["percent"], 33);
}

TEST_F(Extraction, ArchiveAndDirectoryErrors) {
  auto missing = extract(dir_.path() / "none.zip");
  // The error is the system's text, followed by the error number.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  const fs::path truncated = dir_.path() / "t.zip";
  write_zip(truncated, {{.name = "a.txt", .data = std::string(30000, 'a')}});
  // Cutting 30 bytes off the end gives an error that starts with "zip: ".
  fs::resize_file(truncated, fs::file_size(truncated) - 30);
  auto cut = extract(truncated);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().rfind("zip: ", 0), 0u) << cut.error();

  // A local header is no part of the directory, the first one no more than the others.
  const fs::path damaged = dir_.path() / "d.zip";
  write_zip(damaged, {{.name = "a.txt", .data = "a"}, {.name = "b.txt", .data = "b"}});
  damage_local_header(damaged, 0);
  EXPECT_EQ(extract(damaged).error(), kDamagedHeader);
  // Damaging the first header stops the extraction before any status is published.
  EXPECT_TRUE(statuses().empty());
}

TEST_F(Extraction, OutputErrorsAreTheSystemsTexts) {
  // A regular file named "blocked" sits where the entries need a folder.
  write_text(dest_ / "blocked", "a file where a folder is wanted");
  const fs::path archive = dir_.path() / "a.zip";

  write_zip(archive, {{.name = "blocked/x.txt", .data = "x"}});
  EXPECT_EQ(extract(archive).error(), "Not a directory (os error 20)");

  write_zip(archive, {{.name = "blocked/", .data = ""}});
  auto folder = extract(archive);
  ASSERT_FALSE(folder.ok());
  // Only the presence of an OS error number is checked here, not its exact text.
  EXPECT_NE(folder.error().find("(os error "), std::string::npos) << folder.error();

  fs::create_directories(dest_ / "sub");
  // A file entry whose name matches an existing folder fails with "Is a directory".
  write_zip(archive, {{.name = "sub", .data = "x"}});
  EXPECT_EQ(extract(archive).error(), "Is a directory (os error 21)");
}

TEST(ExtractedExe, FoundPathOrTheErrorNamingTheFolder) {
  const fs::path dest = fs::path("/data") / "Brisvana" / "ollama";
  // Only paths are compared; nothing needs to exist on disk. The error for nullopt names the
  // destination folder.
  auto found = launcher::brisvana::extracted_exe_or_error(dest / "bin" / "ollama.exe", dest);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value(), dest / "bin" / "ollama.exe");
  auto none = launcher::brisvana::extracted_exe_or_error(std::nullopt, dest);
  EXPECT_EQ(none.error(),
            "El archivo se extrajo en /data/Brisvana/ollama pero no aparece ollama.exe");
}

}  // namespace
