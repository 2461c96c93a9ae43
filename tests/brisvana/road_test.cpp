// The second program's whole engine road from nothing: the system's curl downloads the archive
// through the release's redirect chain from local HTTPS servers, the archive is confirmed against
// that release's checksum list, unpacked in process, started on the chosen port, recorded, its
// models pulled, and stopped at exit.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "brisvana/brisvana_fixture.h"
#include "main/brisvana/bootstrap.h"
#include "main/brisvana/shutdown.h"
#include "main/brisvana/states.h"
#include "main/release_check.h"
#include "main/states.h"
#include "main/status.h"
#include "platform/net.h"
#include "platform/process.h"
#include "support/engine_fixture.h"
#include "support/launcher_harness.h"
#include "support/recording_tool.h"
#include "support/release_hosts.h"

namespace fs = std::filesystem;
using brisvana_test::brisvana_options;
using launcher::brisvana::BootstrapInputs;
using testing_support::LauncherHarness;
using testing_support::read_text;

namespace {

// A port used by no other test here, so a leftover listener from another test cannot be mistaken
// for this engine.
constexpr uint16_t kEnginePort = 11445;

// Packs the tree with bsdtar in zip format and returns the archive's bytes. EXPECT_TRUE records a
// failed run without stopping the constructor.
std::string zip_of(const fs::path& tree, const fs::path& out) {
  platform::SpawnRequest request;
  request.program = "bsdtar";
  request.args = {"--format", "zip", "-cf", out.string(), "-C", tree.string(), "."};
  auto status = platform::run_wait(request);
  EXPECT_TRUE(status.ok() && status->success());
  return read_text(out);
}

class EngineRoad : public ::testing::Test {
 protected:
  // Each test builds its own archive: the program from stand_in_engine_program() as ollama.exe,
  // plus lib/readme.txt, which is checked after unpacking.
  EngineRoad() : h(brisvana_options(false)) {
    const fs::path tree = h.appdata() / "tree";
    fs::create_directories(tree / "lib");
    fs::copy_file(testing_support::stand_in_engine_program(), tree / "ollama.exe");
    std::ofstream(tree / "lib" / "readme.txt") << "engine libraries";
    archive_bytes = zip_of(tree, h.appdata() / "release.zip");
    // The system's curl trusts the test servers' authority.
    h.env().set("PATH", "/usr/bin:/bin");
  }
  // Resets the engine release source to nullopt, so the next test does not start with this
  // fixture's source still set.
  ~EngineRoad() override { launcher::set_engine_release_source(std::nullopt); }

  // Serves the archive for release v0.9.1 along with a checksum list in "<digest>  ./name" form.
  // The digest passed in decides whether the archive is accepted. CURL_CA_BUNDLE points curl at
  // the hosts' CA file.
  void publish(const std::string& listed_digest) {
    hosts.publish("v0.9.1", archive_bytes);
    hosts.publish_list("v0.9.1", listed_digest + "  ./ollama-windows-amd64.zip\n");
    hosts.start();
    h.env().set("CURL_CA_BUNDLE", hosts.ca_file());
  }

  fs::path engine_folder() const { return h.data_dir() / "ollama"; }

  LauncherHarness h;
  testing_support::ReleaseHosts hosts;
  std::string archive_bytes;
};

TEST_F(EngineRoad, DownloadedConfirmedUnpackedStartedAndStoppedAtExit) {
  // sha256_by_tool computes the archive's real digest, so the check passes.
  publish(testing_support::sha256_by_tool(archive_bytes));
  launcher::brisvana::ollama_bootstrap(BootstrapInputs{h.app(), kEnginePort, 7860, false});

  const fs::path owned = engine_folder() / "owned.pid";
  ASSERT_TRUE(fs::exists(owned)) << h.log();
  const auto pid = static_cast<uint32_t>(std::stoul(read_text(owned)));
  EXPECT_TRUE(platform::can_connect_loopback(kEnginePort));
  EXPECT_EQ(read_text(engine_folder() / "lib" / "readme.txt"), "engine libraries");
  // After unpacking, neither the finished archive nor its .part file is left in the download
  // folder.
  EXPECT_FALSE(fs::exists(engine_folder() / "download" / "ollama-windows-amd64.zip"));
  EXPECT_FALSE(fs::exists(engine_folder() / "download" / "ollama-windows-amd64.part"));

  std::vector<std::string> phases;
  std::vector<std::string> extract_messages;
  for (const auto& e : testing_support::status_events(h.headless())) {
    const std::string phase = e["phase"];
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    if (phase == "extract") extract_messages.push_back(e["message"]);
  }
  // The collapsed phases show download, then extract, then start, before the model step and the
  // wait for the interface.
  EXPECT_EQ(phases, (std::vector<std::string>{"ollama", "download", "extract", "start",
                                              "downloading", "loading-ui"}));
  ASSERT_FALSE(extract_messages.empty());
  EXPECT_EQ(extract_messages.front(), "Extrayendo Ollama...");
  EXPECT_EQ(extract_messages.back(), "Extrayendo Ollama — 100%");
  EXPECT_TRUE(launcher::current_status_copy(h.app()).ollama_done);

  launcher::brisvana::shutdown_app(h.app(), "prueba");
  EXPECT_TRUE(testing_support::port_becomes_free(kEnginePort));
  EXPECT_FALSE(platform::process_exists(pid));
  EXPECT_FALSE(fs::exists(owned));
}

TEST_F(EngineRoad, ArchiveThatDoesNotMatchItsReleaseIsNeverUnpacked) {
  // Sixty-four 'a' characters have the length of a SHA-256 digest in hex but do not match the
  // archive. The bootstrap ends in "warning" without unpacking anything.
  publish(std::string(64, 'a'));
  launcher::brisvana::ollama_bootstrap(BootstrapInputs{h.app(), kEnginePort, 7860, false});

  const auto s = launcher::current_status_copy(h.app());
  EXPECT_EQ(s.phase, "warning");
  EXPECT_EQ(s.backend_error, "No se pudo descargar Ollama. Revise logs/ollama.log.");
  EXPECT_FALSE(fs::exists(engine_folder() / "ollama.exe"));
  EXPECT_FALSE(fs::exists(engine_folder() / "download" / "ollama-windows-amd64.zip"));
  EXPECT_EQ(h.log().find("Extrayendo"), std::string::npos);
  EXPECT_NE(h.log().find("Ollama portable no disponible: "), std::string::npos);
}

TEST_F(EngineRoad, ShutdownDuringTheDownloadLetsItAndTheExtractionEndThenStopsBeforeTheStart) {
  publish(testing_support::sha256_by_tool(archive_bytes));
  // A curl that waits for the test's word (at most the tests' bound) before it writes the archive.
  const fs::path tools = h.appdata() / "tools";
  const fs::path go = h.appdata() / "go";
  // The script takes the argument that follows --output as the target, creates the started file,
  // waits for go, then copies release.zip to the target. Twenty pauses of 0.05 s add up to one
  // second per unit of kWaitLimit.count().
  testing_support::write_script(
      tools, "curl",
      "for a in \"$@\"; do [ \"$prev\" = --output ] && out=\"$a\"; prev=\"$a\"; done\n"
      ": > '" +
          (h.appdata() / "started").string() +
          "'\n"
          "i=0\n"
          "while [ ! -e '" +
          go.string() + "' ] && [ $i -lt " +
          std::to_string(testing_support::kWaitLimit.count() * 20) +
          " ]; do sleep 0.05; i=$((i+1)); done\n"
          "cp '" +
          (h.appdata() / "release.zip").string() + "' \"$out\"\n");
  // The tools folder comes first on PATH, so the script is the curl that runs.
  h.env().set("PATH", tools.string() + ":/usr/bin:/bin");

  bool started = false;
  {
    // The block ends only once this thread has ended, which the checks after the block depend on.
    testing_support::BoundedThread bootstrap("the bootstrap to end", [&] {
      launcher::brisvana::ollama_bootstrap(BootstrapInputs{h.app(), kEnginePort, 7860, false});
    });
    started = LauncherHarness::wait_until([&] { return fs::exists(h.appdata() / "started"); });
    // The flag is raised while the script is still waiting, and go is created afterwards, so the
    // download finishes after the shutdown has begun.
    h.app().state<launcher::ShutdownState>().flag.store(true);
    std::ofstream(go).close();
  }
  ASSERT_TRUE(started) << "curl never ran";

  // Extraction still runs to 100%, but the start is skipped: there is no owned.pid, no listener
  // and no start message.
  EXPECT_EQ(read_text(engine_folder() / "lib" / "readme.txt"), "engine libraries");
  EXPECT_EQ(testing_support::status_messages(h.headless()).back(), "Extrayendo Ollama — 100%");
  EXPECT_FALSE(fs::exists(engine_folder() / "owned.pid"));
  EXPECT_FALSE(platform::can_connect_loopback(kEnginePort));
  EXPECT_EQ(h.log().find("Iniciando el servicio de IA..."), std::string::npos);
}

}  // namespace
