// Getting the engine when none is on the machine: the download with its progress and error texts,
// then the verification against the release the download came from, unpacking and the start.
// Real HTTPS on loopback with throw-away authorities, real archives, real stand-in engine children.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "main/engine.h"
#include "main/paths.h"
#include "main/states.h"
#include "main/status.h"
#include "platform/env.h"
#include "platform/net.h"
#include "platform/process.h"
#include "support/bounds.h"
#include "support/engine_fixture.h"
#include "support/https_server.h"
#include "support/launcher_harness.h"
#include "support/recording_tool.h"
#include "support/release_hosts.h"

namespace fs = std::filesystem;
using testing_support::LauncherHarness;
using testing_support::lines_of;
using testing_support::LocalWebServer;
using testing_support::read_text;
using testing_support::ReleaseHosts;
using testing_support::sha256_by_tool;
using testing_support::status_events;

namespace {

// Used in three ways: as the target name of every download in this fixture, as the entry name the
// checksum lists must carry, and as the base of partial(), where the extension is swapped for
// ".partial".
constexpr const char* kArchiveName = "ollama-windows-amd64.zip";

std::string file_bytes(const fs::path& path) {
  return read_text(path);
}

// Packs the folder's content into a zip the way the release archive is laid out.
std::string make_zip(const fs::path& tree, const fs::path& out) {
  // The `-C tree .` pair stores entries relative to the folder, so the tree's top becomes the
  // archive's root. A failing bsdtar only marks the test as failed, and the bytes at `out` are
  // still returned.
  platform::SpawnRequest request;
  request.program = "bsdtar";
  request.args = {"--format", "zip", "-cf", out.string(), "-C", tree.string(), "."};
  auto status = platform::run_wait(request);
  EXPECT_TRUE(status.ok() && status->success());
  return file_bytes(out);
}

// Parent folders are created first so callers can write into paths that do not exist yet. Binary
// mode keeps the bytes exactly as given.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The fixture pairs a launcher harness built without setup with one loopback HTTPS server. Each
// test registers its paths before calling use_server(), or before starting the server itself.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the system folders stay on PATH, which lets the acquisition test expect exactly the
    // runtime folder followed by ":/usr/bin:/bin". Clearing the two engine variables keeps values
    // from the test machine out of the launcher.
    h_.env().set("PATH", "/usr/bin:/bin");
    h_.env().unset("OLLAMA_MODELS");
    h_.env().unset("OLLAMA_HOST");
  }
  void TearDown() override {
    // An engine started by ensure_ollama stays in the shared state after the test. It is killed,
    // awaited and reset here, and the wait for port 11434 to close lets the next test start its
    // own engine on that port.
    auto engine = h_.app().state<launcher::OllamaState>().engine.lock();
    if (*engine) {
      (void)(*engine)->child->kill();
      (void)testing_support::wait_child(*(*engine)->child, "the started engine to end");
      engine->reset();
      EXPECT_TRUE(testing_support::wait_port_closed(11434));
    }
  }

  void use_server() {
    // Both release hosts point at the server's root, and its CA file is passed along, so the
    // client accepts the throw-away authority that signed the server's certificate.
    server_.start();
    launcher::set_engine_release_source(
        launcher::EngineReleaseSource{server_.url(""), server_.url(""), server_.ca_file()});
  }
  launcher::DownloadSource source() const {
    return {server_.url("/dl/v1/ollama-windows-amd64.zip"), kArchiveName};
  }
  fs::path download_dir() const { return launcher::engine_dir() / "download"; }
  fs::path archive() const { return download_dir() / kArchiveName; }
  // Bytes land here while the download runs. A finished download is renamed to archive(), so this
  // file exists only after a failure.
  fs::path partial() const { return download_dir() / "ollama-windows-amd64.partial"; }

  // (percent, message) of every status published so far.
  std::vector<std::pair<int, std::string>> published() {
    // A percent of -1 marks a status without a percentage, such as the opening "Descargando..."
    // message.
    std::vector<std::pair<int, std::string>> out;
    for (const auto& s : status_events(h_.headless())) out.emplace_back(s["percent"], s["message"]);
    return out;
  }

  LauncherHarness h_{testing_support::no_setup()};
  LocalWebServer server_;
};

// ---- the download itself ----

TEST_F(DownloadTest, OneStatusPerPercentagePointOfTheDeclaredLength) {
  // Each piece leaves the server once the point the one before reached has been published, so
  // that no two arrive together, whatever the machine's pace.
  const std::vector<int> reached_before{0, 30, 60};
  // The declared length is 1000 bytes, in pieces of 300, 300 and 400. Piece 1 waits for the 30%
  // status (300/1000) and piece 2 for the 60% status (600/1000), so each piece's progress is
  // published on its own. That leaves exactly 30, 60 and 100 as the points reached.
  server_.serve_gated("/dl/v1/ollama-windows-amd64.zip",
                      {std::string(300, 'a'), std::string(300, 'b'), std::string(400, 'c')},
                      [this, reached_before](std::size_t piece) {
                        // The first piece has nothing to wait for.
                        if (piece == 0) return true;
                        for (const auto& status : published()) {
                          // Any status so far with the point the previous pieces reached releases
                          // this piece.
                          if (status.first == reached_before[piece]) return true;
                        }
                        return false;
                      });
  use_server();

  auto result = launcher::download_engine_archive(h_.app(), source(), download_dir());

  ASSERT_TRUE(result.ok()) << result.error();
  // No 10% or 20% status appears because each point is published only when a piece reaches it, and
  // each piece jumps 30 or more points.
  EXPECT_EQ(published(), (std::vector<std::pair<int, std::string>>{
                             {-1, "Descargando Ollama (motor de IA portatil)..."},
                             {30, "Descargando Ollama (motor de IA) - 30%"},
                             {60, "Descargando Ollama (motor de IA) - 60%"},
                             {100, "Descargando Ollama (motor de IA) - 100%"}}));
  EXPECT_EQ(file_bytes(archive()),
            std::string(300, 'a') + std::string(300, 'b') + std::string(400, 'c'));
  // After success the partial file has been renamed into the archive, so nothing is left under the
  // partial name.
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_EQ(lines_of(h_.log()), std::vector<std::string>{"Descargando " + source().url});
  ASSERT_EQ(server_.received().size(), 1u);
  // received() holds the single request, and its User-Agent is compared verbatim.
  EXPECT_EQ(server_.received()[0].header("User-Agent"), "Flormeta-XQO portable-ollama");
}

TEST_F(DownloadTest, WithoutLengthNothingIsPublishedWhileDownloading) {
  // Without a declared length no percentage can be computed, so only the opening -1 status may
  // appear. The whole body must still be saved.
  server_.serve_pieces("/dl/v1/ollama-windows-amd64.zip", {"12345", "67890"},
                       std::chrono::milliseconds(50), /*with_length=*/false);
  use_server();

  ASSERT_TRUE(launcher::download_engine_archive(h_.app(), source(), download_dir()).ok());

  EXPECT_EQ(published(), (std::vector<std::pair<int, std::string>>{
                             {-1, "Descargando Ollama (motor de IA portatil)..."}}));
  EXPECT_EQ(file_bytes(archive()), "1234567890");
}

TEST_F(DownloadTest, BodyLongerThanItsLengthStaysAtOneHundred) {
  // The server declares 500 bytes but sends 1000. A plain ratio would climb to 200%, so the test
  // checks that the percent stops at 100, that 100 is published once, and that the file is not cut
  // to the declared length.
  server_.serve_overlong("/dl/v1/ollama-windows-amd64.zip", 500, std::string(1000, 'x'));
  use_server();

  ASSERT_TRUE(launcher::download_engine_archive(h_.app(), source(), download_dir()).ok());

  const auto statuses = published();
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses.back().first, 100);
  int hundreds = 0;
  for (const auto& [percent, message] : statuses) {
    EXPECT_LE(percent, 100);
    hundreds += percent == 100;
  }
  EXPECT_EQ(hundreds, 1);
  EXPECT_EQ(file_bytes(archive()).size(), 1000u);
}

TEST_F(DownloadTest, FailuresGiveTheirTextsAndDropAnOldArchive) {
  server_.serve_status("/dl/v1/missing.zip", 404, "not here");
  server_.serve_cut("/dl/v1/cut.zip", 1000, 300);
  server_.serve_cut("/dl/v1/headers-only.zip", 1000, 0);
  server_.serve_fixed("/dl/v1/ok.zip", "payload");
  use_server();

  // Each case holds the served file name, the expected error prefix, a step to run before the
  // download, and whether a partial file must remain.
  struct Case {
    std::string file;
    std::string error_prefix;
    std::function<void()> prepare;
    bool partial_left;
  };
  // The cases are: a 404, so no body and no partial file; a cut after 300 of 1000 bytes, leaving a
  // partial file; a cut before any body byte, leaving an empty partial file; and a folder blocking
  // the partial path, so the file cannot be created.
  const std::vector<Case> cases{
      {"missing.zip", "descarga Ollama: ", [] {}, false},
      {"cut.zip", "lectura descarga: ", [] {}, true},
      // The answer's headers were complete: a break before the first byte is a read failure too.
      {"headers-only.zip", "lectura descarga: ", [] {}, true},
      {"ok.zip", "no se pudo crear descarga: Is a directory (os error 21)",
       [&] { fs::create_directories(download_dir() / "ok.partial"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Each case starts from an empty download folder so that one case's leftovers do not reach the
    // next.
    fs::remove_all(download_dir());
    c.prepare();
    // An older archive of the same name is planted, so every failure must show that it deletes the
    // archive before or while downloading.
    write_file(download_dir() / c.file, "old archive");
    launcher::DownloadSource src{server_.url("/dl/v1/" + c.file), c.file};

    auto result = launcher::download_engine_archive(h_.app(), src, download_dir());

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind(c.error_prefix, 0), 0u) << result.error();
    EXPECT_FALSE(fs::exists(download_dir() / c.file)) << "the old archive must go";
    // replace_extension turns "cut.zip" into "cut.partial", which matches how partial() is built
    // from kArchiveName.
    const fs::path part = download_dir() / fs::path(c.file).replace_extension("partial");
    // For "ok.zip" the blocking folder still exists at this path, but is_regular_file answers
    // false, as the case expects.
    EXPECT_EQ(fs::is_regular_file(part), c.partial_left);
  }
  // The 404 names the address and the status, as the client words it.
  fs::remove_all(download_dir());
  // The folder is emptied again so this call meets the 404 under the same conditions, and its full
  // error text is read.
  auto missing = launcher::download_engine_archive(
      h_.app(), {server_.url("/dl/v1/missing.zip"), "missing.zip"}, download_dir());
  EXPECT_NE(missing.error().find(server_.url("/dl/v1/missing.zip")), std::string::npos);
  EXPECT_NE(missing.error().find("404"), std::string::npos);
}

TEST_F(DownloadTest, CutConnectionKeepsWhatArrivedInThePartialFile) {
  // With 300 of 1000 bytes sent, the last published status is 30% and 100% never appears.
  server_.serve_cut("/dl/v1/ollama-windows-amd64.zip", 1000, 300);
  use_server();
  auto result = launcher::download_engine_archive(h_.app(), source(), download_dir());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(file_bytes(partial()), std::string(300, 'c'));
  EXPECT_EQ(published().back(),
            (std::pair<int, std::string>{30, "Descargando Ollama (motor de IA) - 30%"}));
}

TEST_F(DownloadTest, RenameFailureIsReported) {
  server_.serve_fixed("/dl/v1/ollama-windows-amd64.zip", "payload");
  use_server();
  // A non-empty folder at the archive's path makes the rename of the finished partial file fail.
  write_file(archive() / "occupied", "x");  // a non-empty folder where the archive goes

  auto result = launcher::download_engine_archive(h_.app(), source(), download_dir());

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind("no se pudo finalizar descarga: ", 0), 0u) << result.error();
}

TEST_F(DownloadTest, ServerOutsideTheTrustedAuthoritiesIsRefused) {
  server_.serve_fixed("/dl/v1/ollama-windows-amd64.zip", "payload");
  server_.start();
  // No CA file is given, so the server's certificate from the throw-away authority is not
  // accepted. The request fails before any byte arrives, under the same prefix an HTTP error
  // status gets, and no partial file is created.
  launcher::set_engine_release_source(
      launcher::EngineReleaseSource{server_.url(""), server_.url(""), std::nullopt});

  auto result = launcher::download_engine_archive(h_.app(), source(), download_dir());

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind("descarga Ollama: ", 0), 0u) << result.error();
  EXPECT_FALSE(fs::exists(partial()));
}

// ---- the whole acquisition road ----

class AcquireTest : public DownloadTest {
 protected:
  // Release "v0.9.1" as the latest, its archive holding `tree`, with a checksum list `sums` (the
  // archive's own digest when nothing is given).
  void publish_release(const fs::path& tree, std::optional<std::string> sums = std::nullopt) {
    // The archive is packed into appdata first, and its bytes are then published as the release
    // asset.
    publish_bytes(make_zip(tree, h_.appdata() / "release.zip"), std::move(sums));
  }
  void publish_bytes(const std::string& bytes, std::optional<std::string> sums = std::nullopt) {
    // The digest comes from an external tool, so the expected checksum does not depend on the
    // launcher's own hashing.
    digest_ = sha256_by_tool(bytes);
    hosts_.publish("v0.9.1", bytes);
    // The default list names its entries with a "./" prefix, while several tests pass bare names;
    // both forms are matched against the archive name. The all-zero line is a second entry that
    // the archive must not be matched to.
    hosts_.publish_list("v0.9.1", sums.value_or(std::string(64, '0') + "  ./OllamaSetup.exe\n" +
                                                digest_ + "  ./ollama-windows-amd64.zip\n"));
    // Hosts start only after everything is published, so the first request already sees the full
    // release.
    hosts_.start();
  }
  fs::path engine_tree() {
    const fs::path tree = h_.appdata() / "tree";
    fs::create_directories(tree / "lib");
    // The engine executable sits at the tree's root. The readme under lib later proves that the
    // whole tree, not only the executable, was unpacked.
    fs::copy_file(testing_support::stand_in_engine_exe(), tree / "ollama.exe");
    write_file(tree / "lib" / "readme.txt", "engine libraries");
    return tree;
  }
  // An old portable copy that does not run, so the acquisition goes on to the download.
  void old_runtime() {
    // write_script adds a shell header, which is why expect_not_unpacked compares against
    // "#!/bin/sh\nexit 1\n".
    testing_support::write_script(launcher::runtime_dir(), "ollama.exe", "exit 1\n");
  }
  void expect_failure(const std::string& error) {
    // The error is checked as the final log line after its fixed prefix. The status must end as a
    // warning without a percentage, and no engine API may answer.
    const auto log = lines_of(h_.log());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "No se pudo instalar Ollama portable: " + error);
    const auto status = launcher::current_status_copy(h_.app());
    EXPECT_EQ(status.phase, "warning");
    EXPECT_EQ(status.message, "No se pudo descargar Ollama. La app abrira sin IA.");
    EXPECT_EQ(status.percent, -1);
    EXPECT_FALSE(launcher::ollama_api_up());
  }
  // A refused archive leaves the old runtime folder as it was and no archive behind.
  void expect_not_unpacked() {
    // The runtime still holds the old script and no lib folder, the archive is gone, and no
    // extraction was ever logged.
    EXPECT_EQ(read_text(launcher::runtime_dir() / "ollama.exe"), "#!/bin/sh\nexit 1\n");
    EXPECT_FALSE(fs::exists(launcher::runtime_dir() / "lib"));
    EXPECT_FALSE(fs::exists(archive()));
    EXPECT_EQ(h_.log().find("Extrayendo"), std::string::npos);
  }

  ReleaseHosts hosts_;
  // Set by publish_bytes; the mismatch test reads it to build the "obtenida" part of the expected
  // error.
  std::string digest_;
};

TEST_F(AcquireTest, DownloadedVerifiedUnpackedAndStarted) {
  old_runtime();
  publish_release(engine_tree());

  launcher::ensure_ollama(h_.app());

  const fs::path runtime = launcher::runtime_dir();
  const fs::path exe = runtime / "ollama.exe";
  const auto log = lines_of(h_.log());
  // The five lines come in order: download, extraction, portable copy ready, engine started, API
  // ready.
  ASSERT_EQ(log.size(), 5u) << h_.log();
  EXPECT_EQ(log[0], "Descargando " + hosts_.latest_url());
  EXPECT_EQ(log[1], "Extrayendo " + archive().string() + " -> " + runtime.string());
  EXPECT_EQ(log[2], "Ollama portable listo: " + exe.string());
  EXPECT_EQ(log[3].rfind("Ollama iniciado por Flormeta (pid ", 0), 0u);
  EXPECT_EQ(log[4], "Ollama HTTP API lista en 127.0.0.1:11434");

  // One download through the chain, then the list of the release it named; nothing else.
  EXPECT_EQ(
      hosts_.code_paths(),
      (std::vector<std::string>{"/ollama/ollama/releases/latest/download/ollama-windows-amd64.zip",
                                "/ollama/ollama/releases/download/v0.9.1/ollama-windows-amd64.zip",
                                "/ollama/ollama/releases/download/v0.9.1/sha256sum.txt"}));
  EXPECT_EQ(hosts_.storage().received().size(), 1u);
  // Only a successful install removes the downloaded archive.
  EXPECT_FALSE(fs::exists(archive()));
  EXPECT_EQ(read_text(runtime / "lib" / "readme.txt"), "engine libraries");
  EXPECT_TRUE(launcher::ollama_api_up());
  // The runtime folder is put in front of the PATH that SetUp left.
  EXPECT_EQ(platform::env_var("PATH"), runtime.string() + ":/usr/bin:/bin");

  std::vector<std::string> messages;
  // The percentage statuses between the ends depend on transfer pace, so only the first two and
  // the last two messages are pinned.
  for (const auto& s : status_events(h_.headless())) messages.push_back(s["message"]);
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[0], "Ollama no esta instalado. Descargando motor de IA portatil...");
  EXPECT_EQ(messages[1], "Descargando Ollama (motor de IA portatil)...");
  EXPECT_EQ(messages[messages.size() - 2], "Extrayendo Ollama...");
  EXPECT_EQ(messages.back(), "Iniciando el servicio de IA...");
}

TEST_F(AcquireTest, OfflineMachineEndsWithTheDownloadError) {
  // A loopback port with nothing listening, so the connection is refused at once.
  const auto port = platform::assign_loopback_port();
  ASSERT_TRUE(port.has_value());
  const std::string host = "https://127.0.0.1:" + std::to_string(*port);
  launcher::set_engine_release_source(launcher::EngineReleaseSource{host, host, std::nullopt});

  launcher::ensure_ollama(h_.app());

  const std::string url = host + "/ollama/ollama/releases/latest/download/ollama-windows-amd64.zip";
  // The acquisition stops after the download error: no extraction line and no start.
  EXPECT_EQ(lines_of(h_.log()),
            (std::vector<std::string>{
                "Descargando " + url,
                "No se pudo instalar Ollama portable: descarga Ollama: " + url +
                    ": Connection Failed: Connect error: Connection refused (os error 111)"}));
  std::vector<std::string> messages;
  for (const auto& s : status_events(h_.headless())) messages.push_back(s["message"]);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Ollama no esta instalado. Descargando motor de IA portatil...",
                          "Descargando Ollama (motor de IA portatil)...",
                          "No se pudo descargar Ollama. La app abrira sin IA."}));
}

TEST_F(AcquireTest, ChecksumMismatchIsNeverUnpacked) {
  old_runtime();
  // The list names the archive with a digest of 64 'a' characters. The error must show that value
  // as expected and the real digest_ as obtained.
  const std::string wrong(64, 'a');
  publish_release(engine_tree(), wrong + "  ollama-windows-amd64.zip\n");

  launcher::ensure_ollama(h_.app());

  expect_failure("suma SHA-256 distinta para ollama-windows-amd64.zip (Ollama v0.9.1): esperada " +
                 wrong + ", obtenida " + digest_);
  expect_not_unpacked();
}

TEST_F(AcquireTest, ArchiveFromNoNamedReleaseIsNeverUnpacked) {
  old_runtime();
  // The latest path leads straight to storage: no hop names the release.
  const std::string bytes = make_zip(engine_tree(), h_.appdata() / "release.zip");
  // Published without a tagged hop: the latest link leads straight to storage, so no step names a
  // version, even though the list's digest is right.
  hosts_.publish_untagged("v0.9.1", bytes);
  hosts_.publish_list("v0.9.1", sha256_by_tool(bytes) + "  ollama-windows-amd64.zip\n");
  hosts_.start();

  launcher::ensure_ollama(h_.app());

  const auto log = lines_of(h_.log());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().rfind("No se pudo instalar Ollama portable: no se pudo confirmar la "
                             "version de Ollama: ",
                             0),
            0u)
      << log.back();
  expect_not_unpacked();
}

TEST_F(AcquireTest, ChainLeavingTheEnginesOwnReleaseIsNeverUnpacked) {
  // A single archive and a list that matches it serve all cases, so only the chain decides the
  // refusal.
  const std::string bytes = make_zip(engine_tree(), h_.appdata() / "release.zip");
  const std::string list = sha256_by_tool(bytes) + "  ollama-windows-amd64.zip\n";
  struct Case {
    std::string name;
    std::string repository;
    bool on_storage;
    bool through_plain;
    // The error is built from the case's own hosts, whose latest_url differs per instance.
    std::function<std::string(const ReleaseHosts&)> error;
  };
  const auto unnamed = [](const ReleaseHosts& h) {
    return "no se pudo confirmar la version de Ollama: " + h.latest_url() +
           " no lleva a una version publicada de ollama-windows-amd64.zip";
  };
  // The cases are: a tagged hop on the wrong host, a tagged hop under another repository, and a
  // hop through plain HTTP. The client refuses the HTTP hop itself, so that failure is reported as
  // a download error.
  const std::vector<Case> cases{
      {"a tagged hop on another host", "ollama/ollama", true, false, unnamed},
      {"a tagged hop under another owner", "mallory/ollama", false, false, unnamed},
      {"a plain hop", "a/b", true, true,
       [](const ReleaseHosts& h) {
         return "descarga Ollama: " + h.latest_url() +
                ": Protocol \"http\" not supported or disabled in libcurl";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    old_runtime();
    // An archive from an earlier attempt is planted, and expect_not_unpacked requires it gone
    // afterwards.
    write_file(archive(), "archive of an earlier attempt");
    ReleaseHosts hosts;
    LocalWebServer plain(LocalWebServer::Scheme::Http);
    // publish_foreign routes the latest link through the chosen host and repository. The plain
    // server joins the chain only when through_plain is set.
    hosts.publish_foreign(c.on_storage ? hosts.storage() : hosts.code(), c.repository, "v6.6.6",
                          bytes, list, c.through_plain ? &plain : nullptr);
    // The plain server is started even when unused, so every case sets up the same way.
    plain.start();
    hosts.start();

    launcher::ensure_ollama(h_.app());

    expect_failure(c.error(hosts));
    expect_not_unpacked();
  }
}

TEST_F(AcquireTest, ChecksumListWithoutTheArchiveIsRefused) {
  old_runtime();
  // The only entry is for the installer, so the list has no line for the archive.
  publish_release(engine_tree(), std::string(64, 'b') + "  ./OllamaSetup.exe\n");
  launcher::ensure_ollama(h_.app());
  expect_failure("la lista de sumas de Ollama v0.9.1 no incluye ollama-windows-amd64.zip");
  expect_not_unpacked();
}

TEST_F(AcquireTest, UnpackedArchiveWithoutARunnableEngine) {
  // No executable at all.
  const fs::path empty_tree = h_.appdata() / "empty";
  write_file(empty_tree / "readme.txt", "nothing to run");
  // Unpacking succeeds, since readme.txt arrives in the runtime folder, but the search for the
  // executable finds nothing.
  publish_release(empty_tree);
  launcher::ensure_ollama(h_.app());
  expect_failure("el archivo no contiene el binario ollama");
  EXPECT_EQ(read_text(launcher::runtime_dir() / "readme.txt"), "nothing to run");
  EXPECT_TRUE(fs::exists(archive())) << "only a successful install removes the archive";
}

TEST_F(AcquireTest, UnpackedEngineThatDoesNotRun) {
  const fs::path tree = h_.appdata() / "broken";
  // The executable is found in bin, but it exits with 3, so the run check fails and the error
  // names its path inside the runtime folder.
  testing_support::write_script(tree / "bin", "ollama.exe", "exit 3\n");
  publish_release(tree);
  launcher::ensure_ollama(h_.app());
  expect_failure("binario extraido no ejecuta: " +
                 (launcher::runtime_dir() / "bin" / "ollama.exe").string());
}

TEST_F(AcquireTest, ArchiveNoToolCanRead) {
  // The bytes are not a zip, so tar fails. PATH holds only the system folders and no PowerShell,
  // so the error that remains is the failed start of the fallback.
  publish_bytes("this is no zip archive");

  launcher::ensure_ollama(h_.app());

  // tar cannot read it, and no PowerShell is on this machine.
  expect_failure("no se pudo extraer: No such file or directory (os error 2)");
}

}  // namespace
