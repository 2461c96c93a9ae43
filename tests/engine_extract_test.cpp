// Unpacking the engine archive with the system tools, and finding the engine's executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "main/engine.h"
#include "platform/env.h"
#include "platform/process.h"
#include "support/recording_tool.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::read_recorded_calls;
using testing_support::TempDir;
using testing_support::write_recording_tool;

namespace {

// By default the file gets owner read and write without execute; callers pass owner_all when the
// file must count as runnable.
void touch(const fs::path& path, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "engine";
  fs::permissions(path, perms);
}

// argv[0] is the program and the rest are its arguments. An ASSERT here ends only this helper, not
// the calling test.
void run(const std::vector<std::string>& argv) {
  platform::SpawnRequest request;
  request.program = argv[0];
  request.args.assign(argv.begin() + 1, argv.end());
  auto status = platform::run_wait(request);
  ASSERT_TRUE(status.ok()) << argv[0] << ": " << status.error();
  ASSERT_TRUE(status->success()) << argv[0] << " " << status->to_string();
}

// A folder with "ollama.exe" (executable) in "bin", ready to be packed.
fs::path engine_tree(const fs::path& root) {
  const fs::path tree = root / "tree";
  touch(tree / "bin" / "ollama.exe", fs::perms::owner_all);
  touch(tree / "lib" / "note.txt");
  return tree;
}

// Each test gets a temp folder with a tools folder for recording tools and a log that those tools
// append their calls to.
class Extract : public ::testing::Test {
 protected:
  // Only the stand-in folder and the system folders on PATH.
  void SetUp() override { env_.set("PATH", tools_.string() + ":/usr/bin:/bin"); }

  // One vector per recorded call, program name first, which is how the fallback tests read
  // recorded[1][0].
  std::vector<std::vector<std::string>> calls() { return read_recorded_calls(log_); }

  TempDir tmp_;
  // These are initialised from tmp_, which is declared before them and so is constructed first.
  fs::path tools_ = tmp_.path() / "tools";
  fs::path log_ = tmp_.path() / "calls.log";
  EnvGuard env_;
};

TEST_F(Extract, ZipIsUnpackedByTarAloneAndKeepsTheExecutableBit) {
  // A PowerShell that would record its call is on PATH. An empty log afterwards proves that the
  // zip never reached the fallback.
  write_recording_tool(tools_, "powershell", log_, 0);
  const fs::path tree = engine_tree(tmp_.path());
  // The upper-case ".ZIP" shows that the archive kind is chosen regardless of letter case.
  const fs::path archive = tmp_.path() / "ollama-windows-amd64.ZIP";
  run({"bsdtar", "--format", "zip", "-cf", archive.string(), "-C", tree.string(), "."});
  const fs::path dest = tmp_.path() / "runtime";
  fs::create_directories(dest);

  auto result = launcher::extract_engine_archive(archive, dest);

  ASSERT_TRUE(result.ok()) << result.error();
  const fs::path exe = dest / "bin" / "ollama.exe";
  ASSERT_TRUE(fs::is_regular_file(exe));
  // The executable bit set by engine_tree must survive the round trip through the zip.
  EXPECT_NE(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_TRUE(fs::is_regular_file(dest / "lib" / "note.txt"));
  EXPECT_TRUE(calls().empty()) << "PowerShell must not run when tar succeeds";
  EXPECT_EQ(launcher::find_ollama_exe(dest), exe);
}

TEST_F(Extract, RealTarArchivesOfEachCompression) {
  const fs::path tree = engine_tree(tmp_.path());
  struct Case {
    std::string name;
    std::vector<std::string> flags;
  };
  // Each name pairs with the bsdtar flags that create that compression, so every extension the
  // launcher recognises is fed a real archive.
  for (const Case& c : std::vector<Case>{{"engine.tar.gz", {"-czf"}},
                                         {"engine.tgz", {"-czf"}},
                                         {"engine.tar", {"-cf"}},
                                         {"engine.tar.zst", {"--zstd", "-cf"}},
                                         {"engine.tzst", {"--zstd", "-cf"}}}) {
    SCOPED_TRACE(c.name);
    const fs::path archive = tmp_.path() / c.name;
    std::vector<std::string> argv{"bsdtar"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    argv.insert(argv.end(), {archive.string(), "-C", tree.string(), "."});
    run(argv);
    const fs::path dest = tmp_.path() / ("out-" + c.name);
    fs::create_directories(dest);

    auto result = launcher::extract_engine_archive(archive, dest);

    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(fs::is_regular_file(dest / "bin" / "ollama.exe"));
  }
}

// Which command runs first and which fallback follows, by the archive's name, with a `tar` that
// fails.
TEST_F(Extract, KindsTableChoosesCommandsAndFallbacks) {
  // tar exits 1 while both fallbacks exit 0, so a case succeeds only when its kind has a fallback.
  // The archives never exist, since the recording tar never opens them.
  write_recording_tool(tools_, "tar", log_, 1);
  write_recording_tool(tools_, "powershell", log_, 0);
  write_recording_tool(tools_, "sh", log_, 0);
  const fs::path dest = tmp_.path() / "dest";
  struct Case {
    std::string name;
    std::vector<std::string> first;  // tar's arguments before the archive
    std::string fallback;            // "" when none
    bool ok;
  };
  // Zip kinds fall back to PowerShell and zstd kinds to sh. Gzip and plain tar have no fallback
  // and end with tar's exit code.
  for (const Case& c : std::vector<Case>{
           {"ollama-windows-amd64.zip", {"-xf"}, "powershell", true},
           {"OLLAMA-WINDOWS-AMD64.ZIP", {"-xf"}, "powershell", true},
           {"engine.tar.zst", {"--zstd", "-xf"}, "sh", true},
           {"engine.TZST", {"--zstd", "-xf"}, "sh", true},
           {"engine.tgz", {"-xzf"}, "", false},
           {"engine.tar.gz", {"-xzf"}, "", false},
           {"engine.tar", {"-xf"}, "", false},
       }) {
    SCOPED_TRACE(c.name);
    // The log is removed for each case so calls() sees only this case's invocations.
    fs::remove(log_);
    const fs::path archive = tmp_.path() / c.name;

    auto result = launcher::extract_engine_archive(archive, dest);

    EXPECT_EQ(result.ok(), c.ok) << (result.ok() ? "" : result.error());
    if (!c.ok) {
      EXPECT_EQ(result.error(), "extractor salio con exit code: 1");
    }
    auto recorded = calls();
    ASSERT_EQ(recorded.size(), c.fallback.empty() ? 1u : 2u);
    std::vector<std::string> expected{"tar"};
    expected.insert(expected.end(), c.first.begin(), c.first.end());
    // tar always gets the archive, then "-C" and the destination, after the kind's own flags.
    expected.insert(expected.end(), {archive.string(), "-C", dest.string()});
    EXPECT_EQ(recorded[0], expected);
    if (!c.fallback.empty()) {
      EXPECT_EQ(recorded[1][0], c.fallback);
    }
  }
}

TEST_F(Extract, UnsupportedNameRunsNoTool) {
  write_recording_tool(tools_, "tar", log_, 0);

  // The error shows the name in lower case, "Engine.7Z" becoming "engine.7z", and no tool is
  // started.
  auto result = launcher::extract_engine_archive(tmp_.path() / "Engine.7Z", tmp_.path());

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "formato de archivo no soportado: engine.7z");
  EXPECT_TRUE(calls().empty());
}

TEST_F(Extract, FallbackScriptsQuoteSingleQuotationMarks) {
  write_recording_tool(tools_, "tar", log_, 1);
  write_recording_tool(tools_, "powershell", log_, 0);
  write_recording_tool(tools_, "sh", log_, 0);
  // A single quote in both the folder and the destination tests quoting in the two fallback
  // scripts.
  const fs::path user = tmp_.path() / "Users" / "o'brien";
  const std::string a_zip = (user / "ollama-windows-amd64.zip").string();
  const std::string a_zst = (user / "engine.tar.zst").string();
  const std::string d = (user / "run'time").string();
  // Replaces every single quote with the given text; for example, "o'brien" becomes "o''brien" for
  // PowerShell and "o'\''brien" for sh.
  auto replace = [](std::string text, const std::string& with) {
    std::string out;
    for (char c : text) out += c == '\'' ? with : std::string(1, c);
    return out;
  };

  ASSERT_TRUE(launcher::extract_engine_archive(a_zip, d).ok());
  ASSERT_TRUE(launcher::extract_engine_archive(a_zst, d).ok());

  auto recorded = calls();
  // Each call runs tar and then its fallback, so the fallbacks are entries 1 and 3.
  ASSERT_EQ(recorded.size(), 4u);
  // PowerShell quoting doubles the quote inside a single-quoted literal.
  EXPECT_EQ(recorded[1],
            (std::vector<std::string>{"powershell", "-NoProfile", "-NonInteractive",
                                      "-ExecutionPolicy", "Bypass", "-Command",
                                      "Expand-Archive -LiteralPath '" + replace(a_zip, "''") +
                                          "' -DestinationPath '" + replace(d, "''") + "' -Force"}));
  // sh quoting closes the literal, adds an escaped quote and reopens it. zstd decompresses to a
  // pipe that tar reads as "-".
  EXPECT_EQ(recorded[3],
            (std::vector<std::string>{"sh", "-c",
                                      "zstd -dc '" + replace(a_zst, "'\\''") +
                                          "' | tar -xf - -C '" + replace(d, "'\\''") + "'"}));
}

TEST_F(Extract, ToolFailuresBecomeErrorTexts) {
  // A gzip tar whose tar exits with 2.
  write_recording_tool(tools_, "tar", log_, 2);
  auto exit2 = launcher::extract_engine_archive(tmp_.path() / "e.tar.gz", tmp_.path());
  ASSERT_FALSE(exit2.ok());
  EXPECT_EQ(exit2.error(), "extractor salio con exit code: 2");

  // A zip whose tar fails and no PowerShell anywhere: only the PowerShell outcome is told.
  env_.set("PATH", tools_.string());
  auto no_ps = launcher::extract_engine_archive(tmp_.path() / "e.zip", tmp_.path());
  ASSERT_FALSE(no_ps.ok());
  EXPECT_EQ(no_ps.error(), "no se pudo extraer: No such file or directory (os error 2)");
}

TEST_F(Extract, SignalEndedToolIsReportedInItsForm) {
  // The script kills its own shell with signal 9, so the tool ends by signal rather than exit
  // code.
  testing_support::write_script(tools_, "tar", "kill -9 $$\n");
  auto result = launcher::extract_engine_archive(tmp_.path() / "e.tar", tmp_.path());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "extractor salio con signal: 9 (SIGKILL)");
}

// ---- executable search ----

TEST(FindOllamaExe, FixedPlacesComeFirstInTheirOrder) {
  TempDir tmp;
  const fs::path root = tmp.path();
  // Fixed places win over the search: "Ollama" beats "a". Each later file then takes over, giving
  // the order root, then bin, then Ollama.
  touch(root / "Ollama" / "ollama.exe");
  touch(root / "a" / "ollama.exe");
  EXPECT_EQ(launcher::find_ollama_exe(root), root / "Ollama" / "ollama.exe");
  touch(root / "bin" / "ollama.exe");
  EXPECT_EQ(launcher::find_ollama_exe(root), root / "bin" / "ollama.exe");
  touch(root / "ollama.exe");
  EXPECT_EQ(launcher::find_ollama_exe(root), root / "ollama.exe");
}

TEST(FindOllamaExe, ListingSearchAndItsDepth) {
  TempDir tmp;
  const fs::path root = tmp.path();
  // Capitals, three folders down.
  touch(root / "x" / "y" / "z" / "OLLAMA.EXE");
  // Outside the fixed places the search matches names regardless of case and reaches three folders
  // down.
  EXPECT_EQ(launcher::find_ollama_exe(root), root / "x" / "y" / "z" / "OLLAMA.EXE");

  TempDir deep;
  // Five folders down is beyond the search's reach; four folders down is still found.
  touch(deep.path() / "1" / "2" / "3" / "4" / "5" / "ollama.exe");
  EXPECT_EQ(launcher::find_ollama_exe(deep.path()), std::nullopt);
  touch(deep.path() / "1" / "2" / "3" / "4" / "ollama.exe");
  EXPECT_EQ(launcher::find_ollama_exe(deep.path()),
            deep.path() / "1" / "2" / "3" / "4" / "ollama.exe");

  // A root that does not exist gives no result instead of an error.
  EXPECT_EQ(launcher::find_ollama_exe(root / "missing"), std::nullopt);
}

TEST(FindOllamaExe, EntriesOfAFolderBeforeItsSubFolders) {
  TempDir tmp;
  const fs::path root = tmp.path();
  touch(root / "a" / "ollama.exe");
  touch(root / "z" / "ollama.exe");
  touch(root / "ollama.exe");
  // Twenty extra folders around a and z. The root's own file is still returned, because a folder's
  // entries are checked before any subfolder is entered.
  for (int i = 0; i < 20; ++i) fs::create_directories(root / ("d" + std::to_string(i)));
  EXPECT_EQ(launcher::find_ollama_exe_recursive(root, 5), root / "ollama.exe");
  // Depth 0 finds nothing, not even the file in the root itself.
  EXPECT_EQ(launcher::find_ollama_exe_recursive(root, 0), std::nullopt);
}

TEST(FindOllamaExe, FolderNamedLikeTheFileIsEnteredNotTaken) {
  TempDir tmp;
  const fs::path root = tmp.path();
  // The search looks inside a folder named like the executable rather than returning the folder.
  touch(root / "ollama.exe" / "ollama.exe");
  EXPECT_FALSE(launcher::is_ollama_exe(root / "ollama.exe"));
  EXPECT_EQ(launcher::find_ollama_exe(root), root / "ollama.exe" / "ollama.exe");
}

TEST(FindOllamaExe, LoopOfLinksEndsByDepth) {
  TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directories(root / "a");
  // a/loop points back at the root, so the search would repeat forever; the depth limit ends it
  // with no result.
  fs::create_directory_symlink(root, root / "a" / "loop");
  EXPECT_EQ(launcher::find_ollama_exe(root), std::nullopt);
}

TEST(IsOllamaExe, NameAndKind) {
  TempDir tmp;
  const fs::path root = tmp.path();
  touch(root / "Ollama.Exe");
  touch(root / "ollama.exe.bak");
  touch(root / "ollama");
  // "link" points at a valid executable but has the wrong name. l/ollama.exe has the right name
  // and points at a regular file.
  fs::create_symlink(root / "Ollama.Exe", root / "link");
  fs::create_directories(root / "l");
  fs::create_symlink(root / "Ollama.Exe", root / "l" / "ollama.exe");
  EXPECT_TRUE(launcher::is_ollama_exe(root / "Ollama.Exe"));
  EXPECT_FALSE(launcher::is_ollama_exe(root / "ollama.exe.bak"));
  EXPECT_FALSE(launcher::is_ollama_exe(root / "ollama"));
  EXPECT_FALSE(launcher::is_ollama_exe(root / "link"));
  // A link with the right name that points at a regular file counts.
  EXPECT_TRUE(launcher::is_ollama_exe(root / "l" / "ollama.exe"));
  EXPECT_FALSE(launcher::is_ollama_exe(root / "missing" / "ollama.exe"));
}

}  // namespace
