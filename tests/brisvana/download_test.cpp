// The second program's engine download through the system's tools: stand-in curl and PowerShell
// programs on PATH that record how they were called and leave what a test asks in the partial
// file. Real processes and files.
#include "main/brisvana/download.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "brisvana/brisvana_fixture.h"
#include "main/release_check.h"
#include "platform/fs.h"
#include "support/engine_fixture.h"
#include "support/launcher_harness.h"
#include "support/recording_tool.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using brisvana_test::brisvana_options;
using launcher::brisvana::check_download;
using launcher::brisvana::download_ollama_zip;
using launcher::brisvana::replace_path;
using testing_support::LauncherHarness;
using testing_support::read_recorded_calls;
using testing_support::read_text;
using testing_support::TempDir;

namespace {

// Address built from the first release base plus the release download path. Every successful
// download in this file reports this address as its url.
const std::string kFirst =
    "https://uno.invalid/ollama/ollama/releases/latest/download/ollama-windows-amd64.zip";
// Address built from the second base. It appears in every failure message, because the error
// carries only the last address's failures.
const std::string kSecond = "https://dos.invalid/download/ollama-windows-amd64.zip";
// The PowerShell command reads the address and destination from BRISVANA_OLLAMA_URL and
// BRISVANA_OLLAMA_DEST. The argument list therefore stays the same for any address or path.
const std::string kScript =
    "$ProgressPreference='SilentlyContinue';$ErrorActionPreference='Stop';[Net."
    "ServicePointManager]::SecurityProtocol=[Net.SecurityProtocolType]::Tls12;Invoke-WebRequest "
    "-UseBasicParsing -Uri $env:BRISVANA_OLLAMA_URL -OutFile $env:BRISVANA_OLLAMA_DEST";

// What a stand-in tool does after recording its call.
enum class Tool { Absent, Fails, LeavesNothing, LeavesEmpty, Downloads };

// Each test gets its own tools folder as the whole PATH and a harness without the setup hook. The
// release source points at .invalid hosts and is cleared in the destructor.
class DownloadTest : public ::testing::Test {
 protected:
  // tools is declared before h, so it is built first and its path is ready when the constructor
  // body sets PATH.
  DownloadTest() : h(brisvana_options(false)) {
    launcher::set_engine_release_source(
        launcher::EngineReleaseSource{"https://uno.invalid", "https://dos.invalid", {}});
    h.env().set("PATH", tools.path().string());
  }
  ~DownloadTest() override { launcher::set_engine_release_source(std::nullopt); }

  // curl's destination is the value after --output; PowerShell's is in the environment.
  void tools_do(Tool curl, Tool powershell) {
    // If the destination already exists when curl is called, the script appends to a stale marker.
    // The first test expects no marker, which shows the leftover partial file was removed before
    // curl ran.
    write("curl", curl,
          "out=''; prev=''; for a in \"$@\"; do [ \"$prev\" = --output ] && out=\"$a\"; "
          "prev=\"$a\"; done\n"
          "[ -e \"$out\" ] && echo stale >> '" +
              (tools.path() / "stale").string() + "'\n",
          "\"$out\"");
    // Each PowerShell call appends the two environment values to pwsh.env, so a test can check
    // what the launcher put in the environment.
    write("pwsh", powershell,
          "printf '%s\\n%s\\n' \"$BRISVANA_OLLAMA_URL\" \"$BRISVANA_OLLAMA_DEST\" >> '" +
              (tools.path() / "pwsh.env").string() + "'\n",
          "\"$BRISVANA_OLLAMA_DEST\"");
  }

  fs::path partial() const {
    return h.data_dir() / "ollama" / "download" / "ollama-windows-amd64.part";
  }
  fs::path archive() const {
    return h.data_dir() / "ollama" / "download" / "ollama-windows-amd64.zip";
  }
  std::vector<std::vector<std::string>> calls() const {
    return read_recorded_calls(tools.path() / "calls");
  }

  TempDir tools;
  LauncherHarness h;

 private:
  // Each script first appends its name, each argument in brackets and a "--" line to the shared
  // calls file. It then runs the prelude, and finally the behaviour chosen by what.
  void write(const std::string& name, Tool what, const std::string& prelude,
             const std::string& dest) {
    // No script is written, so the tool cannot be found on PATH and running it fails with os error
    // 2.
    if (what == Tool::Absent) return;
    std::string body = "{ printf '%s\\n' " + name +
                       "; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; printf -- '--\\n'; } "
                       ">> '" +
                       (tools.path() / "calls").string() + "'\n" + prelude;
    switch (what) {
      case Tool::Fails:
        // The launcher's error reports this as exit code 22 for either tool.
        body += "exit 22\n";
        break;
      case Tool::LeavesNothing:
        body += "exit 0\n";
        break;
      case Tool::LeavesEmpty:
        // Creates or truncates the destination to zero bytes, which check_download reports as
        // "quedo vacio".
        body += ": > " + dest + "\nexit 0\n";
        break;
      case Tool::Downloads:
        // Any non-empty content passes check_download; the tests compare the archive's text with
        // this.
        body += "printf 'PK zip' > " + dest + "\nexit 0\n";
        break;
      case Tool::Absent:
        break;
    }
    testing_support::write_script(tools.path(), name, body);
  }
};

// Status messages in order: start of the download, the curl attempt, then the fallback to
// PowerShell.
const std::vector<std::string> kThreeMessages = {"Descargando Ollama (copia portable)...",
                                                 "Descargando Ollama con curl...",
                                                 "curl no disponible; intentando PowerShell..."};

// A leftover partial file and an older archive are both present. After success the archive holds
// the new content and no partial file remains.
TEST_F(DownloadTest, CurlFailingThenPowerShellDownloadsThroughItsEnvironment) {
  fs::create_directories(partial().parent_path());
  std::ofstream(partial()) << "left by an interrupted run";
  std::ofstream(archive()) << "an older archive";
  tools_do(Tool::Fails, Tool::Downloads);

  auto got = download_ollama_zip(h.app(), h.data_dir());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->path, archive());
  EXPECT_EQ(got->url, kFirst);
  EXPECT_EQ(read_text(archive()), "PK zip");
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(tools.path() / "stale"));

  const auto c = calls();
  // Two calls: curl failed once on the first address, then PowerShell succeeded there, so the
  // second address was never tried.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], (std::vector<std::string>{"curl",
                                            "--fail",
                                            "--location",
                                            "--silent",
                                            "--show-error",
                                            "--proto",
                                            "=https",
                                            "--proto-redir",
                                            "=https",
                                            "--connect-timeout",
                                            "30",
                                            "--max-time",
                                            "21600",
                                            "--retry",
                                            "2",
                                            "--retry-delay",
                                            "2",
                                            "--output",
                                            partial().string(),
                                            kFirst}));
  // Address and destination never enter PowerShell's command line.
  EXPECT_EQ(c[1], (std::vector<std::string>{"pwsh", "-NoLogo", "-NoProfile", "-NonInteractive",
                                            "-ExecutionPolicy", "Bypass", "-Command", kScript}));
  // Exactly one address and destination pair is recorded: the first address and the partial path.
  EXPECT_EQ(read_text(tools.path() / "pwsh.env"), kFirst + "\n" + partial().string() + "\n");

  const auto events = testing_support::status_events(h.headless());
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i]["phase"], "download");
    EXPECT_EQ(events[i]["percent"], -1);
    EXPECT_EQ(events[i]["message"], kThreeMessages[i]);
  }
  EXPECT_NE(h.log().find("curl no disponible; intentando PowerShell...\n"), std::string::npos);
}

// Curl succeeding on the first address ends the download. Only one call is made, and the
// PowerShell fallback message never appears.
TEST_F(DownloadTest, FirstAddressDownloadedByCurlLeavesTheSecondUntouched) {
  tools_do(Tool::Downloads, Tool::Downloads);
  auto got = download_ollama_zip(h.app(), h.data_dir());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->url, kFirst);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(testing_support::status_messages(h.headless()),
            (std::vector<std::string>{kThreeMessages[0], kThreeMessages[1]}));
}

// In each case both tools fail at both addresses. The error names the second address and lists
// only its failures, curl's then PowerShell's, joined by "; ".
TEST_F(DownloadTest, EveryAddressFailingCarriesOnlyTheLastOnesErrors) {
  const std::string p = partial().string();
  const std::string missing = "No such file or directory (os error 2)";
  struct Case {
    Tool curl, powershell;
    std::string errors;
  } cases[] = {
      {Tool::Fails, Tool::Fails,
       "curl.exe termino con exit code: 22; powershell.exe termino con exit code: 22"},
      {Tool::LeavesEmpty, Tool::LeavesNothing,
       p + " quedo vacio; " + p + " no fue creado: " + missing},
      {Tool::Absent, Tool::Absent,
       "no se pudo ejecutar curl.exe: " + missing +
           "; no se pudo ejecutar powershell.exe: " + missing},
  };
  for (const auto& c : cases) {
    fs::remove(tools.path() / "curl");
    fs::remove(tools.path() / "pwsh");
    fs::remove(tools.path() / "calls");
    tools_do(c.curl, c.powershell);
    auto got = download_ollama_zip(h.app(), h.data_dir());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "No se pudo descargar Ollama (" + kSecond +
                               ": fallaron los descargadores del sistema: " + c.errors + ")");
    EXPECT_FALSE(fs::exists(partial()));
    const auto made = calls();
    // Each present tool is called once per address, and absent tools record nothing. Fails/Fails
    // gives 2×2 = 4 calls, LeavesEmpty/LeavesNothing also gives 4, and Absent/Absent gives 0.
    const std::size_t per_address = (c.curl != Tool::Absent) + (c.powershell != Tool::Absent);
    EXPECT_EQ(made.size(), 2 * per_address);
  }
}

// A regular file at data_dir/ollama blocks creating the download folder. The error is raised
// before any tool runs.
TEST_F(DownloadTest, FolderThatCannotBeMadeStopsBeforeAnyTool) {
  tools_do(Tool::Downloads, Tool::Downloads);
  fs::create_directories(h.data_dir());
  std::ofstream(h.data_dir() / "ollama") << "a file where the folder goes";
  auto got = download_ollama_zip(h.app(), h.data_dir());
  ASSERT_FALSE(got);
  // rfind with position 0 checks that the error starts with this prefix; the rest of the message
  // comes from the system.
  EXPECT_EQ(got.error().rfind(
                "No se pudo crear " + (h.data_dir() / "ollama" / "download").string() + ": ", 0),
            0u)
      << got.error();
  EXPECT_TRUE(calls().empty());
}

// check_download accepts only a non-empty regular file. A missing path reports os error 2. An
// empty file, a directory and a symlink to the non-empty file are all reported as "quedo vacio".
TEST(DownloadChecks, PartialFileAndReplacement) {
  TempDir dir;
  const fs::path d = dir.path();
  std::ofstream(d / "full") << "data";
  std::ofstream(d / "empty");
  fs::create_directory(d / "folder");
  fs::create_symlink(d / "full", d / "link");

  EXPECT_TRUE(check_download(d / "full"));
  EXPECT_EQ(check_download(d / "none").error(),
            (d / "none").string() + " no fue creado: No such file or directory (os error 2)");
  for (const char* name : {"empty", "folder", "link"}) {
    EXPECT_EQ(check_download(d / name).error(), (d / name).string() + " quedo vacio") << name;
  }

  std::ofstream(d / "old") << "old";
  // The source replaces an existing destination file and no longer exists afterwards.
  ASSERT_TRUE(replace_path(d / "full", d / "old"));
  EXPECT_EQ(read_text(d / "old"), "data");
  EXPECT_FALSE(fs::exists(d / "full"));

  // A directory as the destination makes the replace fail, and the source is left in place.
  const auto in_the_way = replace_path(d / "old", d / "folder");
  ASSERT_FALSE(in_the_way);
  EXPECT_EQ(in_the_way.error().rfind("No se pudo reemplazar " + (d / "folder").string() + ": ", 0),
            0u);
  EXPECT_TRUE(fs::exists(d / "old"));
  // A missing source gives the bare rename error, without the "No se pudo reemplazar" prefix.
  EXPECT_EQ(replace_path(d / "none", d / "new").error(),
            "rename: No such file or directory (os error 2)");
}

}  // namespace
