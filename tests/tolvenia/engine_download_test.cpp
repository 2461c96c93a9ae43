// Fetching the engine archive through curl and unpacking it through tar, zstd or PowerShell: the
// size probe, the watched download's reports, the fall-back between addresses, the extraction
// fall-backs. Real curl against a web server on loopback, real archives; stand-in tools on PATH
// where a tool's other branch is needed.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "main/release_check.h"
#include "main/tolvenia/engine.h"
#include "platform/process.h"
#include "support/engine_fixture.h"
#include "support/https_server.h"
#include "support/recording_tool.h"
#include "support/release_hosts.h"
#include "support/temp_dir.h"
#include "tolvenia/fixture.h"

namespace fs = std::filesystem;
using launcher::tolvenia::DownloadCandidate;
using testing_support::LauncherHarness;
using testing_support::LocalWebServer;
using testing_support::read_text;
using testing_support::status_events;
using testing_support::TempDir;
using tolvenia_test::direct;

namespace {

// The archive name that each candidate carries, and the name under which a verified archive is
// kept in the cache.
constexpr const char* kArchive = "ollama-windows-amd64.zip";

// The headers of every response in a redirect chain arrive as one text, and the last valid
// Content-Length counts, so the 302's zero yields to the final 1234. Names match in any case, and
// ASCII or Unicode spaces and a plus sign around the number are dropped. Missing or empty values,
// a number past uint64 and an X- prefixed name give none. A later invalid value leaves the earlier
// 12 in place.
TEST(SizeProbe, LastContentLengthWins) {
  struct Case {
    std::string headers;
    std::optional<uint64_t> size;
  };
  const Case cases[] = {
      {"HTTP/1.1 302 Found\r\nContent-Length: 0\r\nLocation: /b\r\n\r\n"
       "HTTP/1.1 200 OK\r\ncontent-length: 1234\r\n\r\n",
       1234},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", std::nullopt},
      {"CONTENT-LENGTH:  +77 \n", 77},
      {"Content-Length:\t4096\t\r\n", 4096},
      {"Content-Length:\x0b"
       "42\x0c\r\r\n",
       42},
      {"Content-Length:\xC2\xA0"
       "7\xE2\x80\x83\n",
       7},
      {"Content-Length: \r\n", std::nullopt},
      {"Content-Length: 12\r\nContent-Length: abc\r\n", 12},
      {"Content-Length: 99999999999999999999\r\n", std::nullopt},
      {"X-Content-Length: 5\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launcher::tolvenia::content_length_of(c.headers), c.size) << c.headers;
  }
}

// The probe follows /latest to /archive and takes the final length, the 4321 bytes served there.
TEST(SizeProbe, FollowsARedirectChainToTheArchivesLength) {
  LocalWebServer server(LocalWebServer::Scheme::Http);
  server.serve_redirect("/latest", "/archive");
  server.serve_fixed("/archive", std::string(4321, 'z'));
  server.start();
  EXPECT_EQ(launcher::tolvenia::probe_download_size(server.url("/latest")), 4321u);
  // Nothing listens there: no size, and no error either.
  EXPECT_EQ(launcher::tolvenia::probe_download_size("http://127.0.0.1:9/x"), std::nullopt);
}

class Download : public ::testing::Test {
 protected:
  // Candidates are cleared both before and after each test, so a list set by one test never
  // reaches another, even when an ASSERT ends the body early.
  Download() : h_(direct()) {
    h_.start();
    launcher::tolvenia::set_download_candidates(std::nullopt);
  }
  ~Download() override { launcher::tolvenia::set_download_candidates(std::nullopt); }

  // Every address gets the same archive name, kArchive.
  void candidates(std::vector<std::string> urls) {
    std::vector<DownloadCandidate> list;
    for (auto& url : urls) list.push_back({std::move(url), kArchive});
    launcher::tolvenia::set_download_candidates(list);
  }
  platform::Result<fs::path> obtain() {
    return launcher::tolvenia::obtain_portable_ollama(h_.app(), h_.data_dir());
  }
  // The download's status events: phase download-engine.
  std::vector<nlohmann::json> reports() {
    std::vector<nlohmann::json> out;
    for (auto& s : status_events(h_.headless())) {
      if (s["phase"] == "download-engine") out.push_back(s);
    }
    return out;
  }
  fs::path cache() const { return h_.data_dir() / "ollama" / "cache"; }

  LauncherHarness h_;
};

TEST_F(Download, ServerWithoutLengthReportsBytesThenAFullBar) {
  // The second piece leaves the server once a report in bytes has come while curl ran, however
  // the machine paces the reports.
  LocalWebServer server(LocalWebServer::Scheme::Http);
  // Piece 0 is sent at once. Piece 1 waits for three download reports: the opening one, the
  // zero-byte one and at least one sent while curl ran. This guarantees an in-run report however
  // fast the machine is.
  server.serve_gated(
      "/a", {std::string(1000, 'a'), std::string(1000, 'b')},
      [this](std::size_t piece) { return piece == 0 || reports().size() >= 3; }, false);
  server.start();
  candidates({server.url("/a")});
  (void)obtain();

  auto r = reports();
  // At least four: the opening report, zero bytes, one or more while running, and the closing full
  // bar.
  ASSERT_GE(r.size(), 4u);
  EXPECT_EQ(r[0]["message"], "Descargando Ollama (ollama-windows-amd64.zip)…");
  EXPECT_EQ(r[0]["percent"], 0);
  EXPECT_EQ(r[1]["message"], "Descargando Ollama (0 bytes)…");
  EXPECT_EQ(r[1]["percent"], -1);
  // At least one report while curl ran (every 400 ms), all in bytes.
  for (std::size_t i = 2; i + 1 < r.size(); ++i) {
    EXPECT_EQ(r[i]["percent"], -1);
    EXPECT_TRUE(r[i]["message"].get<std::string>().ends_with(" bytes)…"));
  }
  EXPECT_EQ(r.back()["message"], "Descargando Ollama — 100%");
  EXPECT_EQ(r.back()["percent"], 100);
  // No release confirms it: the archive is not kept.
  EXPECT_FALSE(fs::exists(cache() / kArchive));
}

TEST_F(Download, ProbeThatOverReportsShowsThePercentReached) {
  LocalWebServer server(LocalWebServer::Scheme::Http);
  // HEAD announces 2000 bytes but sends none, while GET sends 500. Progress is measured against
  // the probed 2000, so it ends at 500 / 2000 = 25% rather than at a full bar.
  server.routes().Get("/a", [](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "HEAD") {
      res.set_content_provider(2000, "application/octet-stream",
                               [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.set_content(std::string(500, 'x'), "application/octet-stream");
  });
  server.start();
  candidates({server.url("/a")});
  (void)obtain();

  auto r = reports();
  ASSERT_GE(r.size(), 3u);
  EXPECT_EQ(r[1]["message"], "Descargando Ollama — 0%");
  EXPECT_EQ(r.back()["message"], "Descargando Ollama — 25%");
  EXPECT_EQ(r.back()["percent"], 25);
}

TEST_F(Download, FailedAddressIsLoggedAndTheNextOneTried) {
  LocalWebServer server(LocalWebServer::Scheme::Http);
  // A 404 makes curl end with exit code 22, its code for an HTTP error status. That failure is
  // logged with the address before the next address is tried.
  server.serve_status("/missing", 404);
  server.serve_fixed("/good", "archive bytes");
  server.start();
  // A partial file left by an earlier run goes before the download.
  fs::create_directories(cache());
  std::ofstream(cache() / "ollama-windows-amd64.partial") << "stale";
  candidates({server.url("/missing"), server.url("/good")});
  auto result = obtain();

  const std::string log = h_.log();
  EXPECT_NE(log.find("Probando archivo portable " + server.url("/missing")), std::string::npos);
  EXPECT_NE(
      log.find("Descarga fallida (" + server.url("/missing") +
               "): curl no pudo descargar Ollama (exit code: 22) desde " + server.url("/missing")),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("Probando archivo portable " + server.url("/good")), std::string::npos);
  // The earlier run's partial file is gone once the attempts are over.
  EXPECT_FALSE(fs::exists(cache() / "ollama-windows-amd64.partial"));
  // That archive is no release of the engine: it is never unpacked, nor kept.
  EXPECT_FALSE(fs::exists(cache() / kArchive));
  // The good address still ends in failure: its bytes are no confirmed release, so extraction is
  // refused before any Extrayendo step.
  ASSERT_FALSE(result);
  EXPECT_NE(log.find("Extracción fallida: "), std::string::npos);
  EXPECT_EQ(log.find("Extrayendo "), std::string::npos);
}

// A release archive holding an "ollama.exe".
std::string engine_zip() {
  // Builds the zip with bsdtar from a temporary tree holding ollama.exe at its root and an empty
  // lib folder, then returns the zip's bytes.
  TempDir tree;
  fs::create_directories(tree.path() / "content" / "lib");
  std::ofstream(tree.path() / "content" / "ollama.exe") << "engine";
  platform::SpawnRequest pack;
  pack.program = "/usr/bin/bsdtar";
  pack.args = {"--format", "zip",
               "-cf",      (tree.path() / kArchive).string(),
               "-C",       (tree.path() / "content").string(),
               "."};
  EXPECT_TRUE(platform::run_wait(pack)->success());
  return read_text(tree.path() / kArchive);
}

TEST_F(Download, ReleaseArchiveIsVerifiedUnpackedAndItsEngineFound) {
  const std::string zip = engine_zip();

  // The zip is published as release v0.9.1 with a checksum list computed over the same bytes, so
  // the download matches its release.
  testing_support::ReleaseHosts hosts;
  hosts.publish("v0.9.1", zip);
  hosts.publish_list("v0.9.1", testing_support::sha256_by_tool(zip) + "  " + kArchive + "\n");
  hosts.start();
  // curl trusts the test authority the way it trusts the system's.
  h_.env().set("CURL_CA_BUNDLE", hosts.ca_file());
  // Taken before obtain so the log check below can name the engine site's address, which is tried
  // first and has no archive.
  const std::string site = launcher::engine_site_download_url();
  auto result = obtain();
  // Cleared before any ASSERT can end the test body, so the release source never carries into
  // another test.
  launcher::set_engine_release_source(std::nullopt);

  ASSERT_TRUE(result) << result.error() << "\n" << h_.log();
  // The engine at the archive's root lands directly in the data dir's ollama folder.
  EXPECT_EQ(*result, h_.data_dir() / "ollama" / "ollama.exe");
  const std::string log = h_.log();
  // The engine's own site has no archive here: the code-hosting release is the second address.
  EXPECT_NE(log.find("Descarga fallida (" + site), std::string::npos) << log;
  EXPECT_NE(log.find("Binario portable listo: " + result->string()), std::string::npos);
  // A verified archive is kept in the cache, byte for byte.
  EXPECT_EQ(read_text(cache() / kArchive), zip);
  EXPECT_EQ(status_events(h_.headless()).back()["phase"], "extract");
}

TEST_F(Download, ArchiveThatDoesNotMatchItsReleaseIsNeverUnpacked) {
  testing_support::ReleaseHosts hosts;
  hosts.publish("v0.9.1", "tampered");
  // The list holds the digest of bytes other than those served, so the download cannot match its
  // release.
  hosts.publish_list("v0.9.1",
                     testing_support::sha256_by_tool("original") + "  " + kArchive + "\n");
  hosts.start();
  h_.env().set("CURL_CA_BUNDLE", hosts.ca_file());
  auto result = obtain();
  launcher::set_engine_release_source(std::nullopt);

  ASSERT_FALSE(result);
  const std::string log = h_.log();
  EXPECT_NE(log.find("Extracción fallida: "), std::string::npos) << log;
  EXPECT_EQ(log.find("Extrayendo "), std::string::npos);
  EXPECT_FALSE(fs::exists(cache() / kArchive));
  EXPECT_FALSE(fs::exists(h_.data_dir() / "ollama" / "ollama.exe"));
}

// curl keeps its arguments and follows a plain hop; our own look at the chain refuses it.
TEST_F(Download, ChainThroughAPlainHopIsNeverUnpacked) {
  const std::string zip = engine_zip();
  testing_support::ReleaseHosts hosts;
  LocalWebServer plain(LocalWebServer::Scheme::Http);
  // A plain http hop, then the code host's release path, then storage; every hop leads on to the
  // same zip.
  hosts.publish_through(
      {{&plain, "/hop"},
       {&hosts.code(), std::string("/ollama/ollama/releases/download/v0.9.1/") + kArchive},
       {&hosts.storage(), "/a"}},
      zip);
  hosts.publish_list("v0.9.1", testing_support::sha256_by_tool(zip) + "  " + kArchive + "\n");
  plain.start();
  hosts.start();
  h_.env().set("CURL_CA_BUNDLE", hosts.ca_file());
  candidates({launcher::engine_release_download_url()});
  auto result = obtain();
  launcher::set_engine_release_source(std::nullopt);

  ASSERT_FALSE(result);
  const std::string log = h_.log();
  // The refusal comes from confirming the version: the plain hop shows up as libcurl's
  // unsupported-protocol error for the latest URL, and nothing is kept or unpacked.
  EXPECT_NE(
      log.find("Extracción fallida: no se pudo confirmar la version de Ollama: " +
               hosts.latest_url() + ": Protocol \"http\" not supported or disabled in libcurl"),
      std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(cache() / kArchive));
  EXPECT_EQ(log.find("Extrayendo "), std::string::npos);
  EXPECT_FALSE(fs::exists(h_.data_dir() / "ollama" / "ollama.exe"));
}

TEST_F(Download, CopyAlreadyInTheEngineFolderIsReused) {
  const fs::path exe = h_.data_dir() / "ollama" / "ollama.exe";
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "engine";
  // An address where nothing listens. The copy already in place is returned without any download,
  // so no download report is sent.
  candidates({"http://127.0.0.1:9/never"});
  auto result = obtain();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, exe);
  EXPECT_NE(h_.log().find("Binario portable reutilizado: " + exe.string()), std::string::npos);
  EXPECT_TRUE(reports().empty());
}

// ---- extraction ----

class Extraction : public ::testing::Test {
 protected:
  Extraction() : h_(direct()) {
    h_.start();
    tools_ = tmp_.path() / "tools";
    fs::create_directories(tools_);
    // tar that cannot unpack a file, but reads a stream from its standard input.
    testing_support::write_script(tools_, "tar",
                                  "[ \"$2\" = \"-\" ] && exec /usr/bin/bsdtar \"$@\"\nexit 1\n");
    // tools_ comes first on PATH, so its scripts shadow the system tar and any powershell that a
    // test writes there.
    h_.env().set("PATH", tools_.string() + ":/usr/bin:/bin");
    payload_ = tmp_.path() / "payload";
    fs::create_directories(payload_ / "bin");
    // The payload that tests pack: ollama.exe under bin.
    std::ofstream(payload_ / "bin" / "ollama.exe") << "engine";
  }

  platform::Status extract(const fs::path& archive, const fs::path& into) {
    return launcher::tolvenia::extract_archive(h_.app(), archive, into);
  }

  TempDir tmp_;
  LauncherHarness h_;
  fs::path tools_;
  fs::path payload_;
};

// The fake tar fails on the file, so the archive is unpacked by piping zstd into a tar that reads
// standard input. That stdin call is the only one the fake passes on to bsdtar.
TEST_F(Extraction, ZstdPipedIntoTarWhenTarCannotUnpackTheFile) {
  const fs::path archive = tmp_.path() / "engine.tar.zst";
  platform::SpawnRequest pack;
  pack.program = "/usr/bin/bsdtar";
  pack.args = {"--zstd", "-cf", archive.string(), "-C", payload_.string(), "."};
  ASSERT_TRUE(platform::run_wait(pack)->success());
  const fs::path into = tmp_.path() / "engine";

  auto done = extract(archive, into);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_text(into / "bin" / "ollama.exe"), "engine");
  EXPECT_NE(h_.log().find("Extrayendo " + archive.string() + " en " + into.string()),
            std::string::npos);
  EXPECT_EQ(status_events(h_.headless()).back()["message"], "Extrayendo Ollama…");
}

// A zip goes to Expand-Archive through the recording PowerShell, which exits with 0. The
// apostrophe in the folder name is doubled in both paths, as a PowerShell single-quoted string
// requires.
TEST_F(Extraction, ZipFallsBackToExpandArchiveWithApostrophesDoubled) {
  const fs::path log = tmp_.path() / "calls.log";
  testing_support::write_recording_tool(tools_, "powershell", log, 0);
  const fs::path archive = tmp_.path() / "it's" / kArchive;
  fs::create_directories(archive.parent_path());
  std::ofstream(archive) << "zip";
  const fs::path into = tmp_.path() / "it's" / "ollama";

  ASSERT_TRUE(extract(archive, into));
  auto calls = testing_support::read_recorded_calls(log);
  ASSERT_EQ(calls.size(), 1u);
  const std::string a = tmp_.path().string() + "/it''s/" + kArchive;
  const std::string d = tmp_.path().string() + "/it''s/ollama";
  EXPECT_EQ(calls[0],
            (std::vector<std::string>{
                "powershell", "-NoProfile", "-NonInteractive", "-Command",
                "Expand-Archive -Force -LiteralPath '" + a + "' -DestinationPath '" + d + "'"}));
}

// Three failures, each with its own text: no PowerShell to start, PowerShell exiting with 3, and a
// 7z archive whose text names the file.
TEST_F(Extraction, EveryWayFailingGivesItsText) {
  const fs::path zip = tmp_.path() / kArchive;
  std::ofstream(zip) << "zip";
  // No PowerShell on this machine.
  auto missing = extract(zip, tmp_.path() / "a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("Expand-Archive falló: ", 0), 0u) << missing.error();

  // From here on, the recording PowerShell is on PATH and exits with code 3.
  testing_support::write_recording_tool(tools_, "powershell", tmp_.path() / "ps.log", 3);
  auto refused = extract(zip, tmp_.path() / "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Expand-Archive salió con exit code: 3");

  const fs::path other = tmp_.path() / "engine.7z";
  std::ofstream(other) << "7z";
  auto unknown = extract(other, tmp_.path() / "c");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(),
            "no se pudo extraer " + other.string() + " (tar/zstd no disponibles o archivo dañado)");
}

}  // namespace
