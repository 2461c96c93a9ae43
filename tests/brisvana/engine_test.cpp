// The second program's engine: the search under the engine folder, the start on a chosen port,
// the record in owned.pid and its stop at exit, and a start racing a shutdown. The stand-in engine
// as a real child, real files and sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "brisvana/brisvana_fixture.h"
#include "main/brisvana/bootstrap.h"
#include "main/brisvana/engine_start.h"
#include "main/brisvana/shutdown.h"
#include "main/brisvana/states.h"
#include "main/paths.h"
#include "main/states.h"
#include "main/status.h"
#include "main/stops.h"
#include "platform/process.h"
#include "support/engine_fixture.h"
#include "support/launcher_harness.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using brisvana_test::brisvana_options;
using brisvana_test::ClockScope;
using brisvana_test::CountingTime;
using launcher::brisvana::BootstrapInputs;
using launcher::brisvana::find_ollama_exe;
using testing_support::LauncherHarness;
using testing_support::lines_of;
using testing_support::read_text;
using testing_support::TempDir;

namespace {

// Writes a one-byte file and creates its parent folders first; the search cases only need the name
// and location, never the content.
void place_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// A runnable engine copy named ollama.exe.
void place_engine(const fs::path& path) {
  fs::create_directories(path.parent_path());
  // Copies the program returned by stand_in_engine_program(). overwrite_existing lets a path that
  // already holds a file be refilled without an error.
  fs::copy_file(testing_support::stand_in_engine_program(), path,
                fs::copy_options::overwrite_existing);
  // owner_all includes the owner's execute bit, which the copy needs so the launcher can spawn it
  // as a real child.
  fs::permissions(path, fs::perms::owner_all);
}

// Reads the engine slot of OllamaState under its lock. It gives nullopt when no child is
// registered, so a test can check both a started child and the absence of one.
std::optional<uint32_t> engine_pid(LauncherHarness& h) {
  auto slot = h.app().state<launcher::OllamaState>().engine.lock();
  if (!*slot) return std::nullopt;
  return (*slot)->pid;
}

// Each case places files relative to <data>/ollama and names the single path the search must
// return, or none. Together the cases fix four rules: the search goes at most three folder levels
// down, the name must match in exact lowercase, the folder's own file wins over deeper ones, and
// models/ is searched like any other folder.
TEST(FindOllamaExe, DepthNameAndOrderOfTheSearch) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // relative to the engine folder
    std::optional<std::string> found;
  };
  const std::vector<Case> cases = {
      {"in the engine folder", {"ollama.exe"}, "ollama.exe"},
      {"three levels below", {"a/b/c/ollama.exe"}, "a/b/c/ollama.exe"},
      {"four levels below", {"a/b/c/d/ollama.exe"}, std::nullopt},
      {"another case of the name", {"OLLAMA.EXE", "bin/Ollama.exe"}, std::nullopt},
      {"the folder's own file before its sub-folders",
       {"a/b/ollama.exe", "ollama.exe"},
       "ollama.exe"},
      {"models and download are searched too", {"models/ollama.exe"}, "models/ollama.exe"},
  };
  for (const auto& c : cases) {
    TempDir data;
    // A fresh TempDir per case keeps a file from an earlier case from being found by a later one.
    for (const auto& f : c.files) place_file(data.path() / "ollama" / f);
    auto found = find_ollama_exe(data.path());
    if (c.found) {
      EXPECT_EQ(found, data.path() / "ollama" / *c.found) << c.name;
    } else {
      EXPECT_EQ(found, std::nullopt) << c.name;
    }
  }
  // Two data folders must give nullopt rather than a failure: one with no ollama entry at all, and
  // one where ollama is a regular file.
  TempDir empty;
  EXPECT_EQ(find_ollama_exe(empty.path()), std::nullopt);
  place_file(empty.path() / "ollama");  // a file where the folder should be
  EXPECT_EQ(find_ollama_exe(empty.path()), std::nullopt);
}

TEST(EngineStart, AnEntryThatCannotBeReadIsSkipped) {
  TempDir data;
  const fs::path folder = data.path() / "ollama" / "sub";
  fs::create_directories(folder);
  // The symlink points at a path that does not exist, so the entry cannot be read as a file. The
  // search must report nothing found instead of stopping with an error.
  fs::create_symlink(data.path() / "nowhere", folder / "ollama.exe");
  EXPECT_EQ(find_ollama_exe(data.path()), std::nullopt);
  // The listing goes on past it.
  place_file(folder / "bin" / "ollama.exe");
  EXPECT_EQ(find_ollama_exe(data.path()), folder / "bin" / "ollama.exe");
}

TEST(EngineStart, PortableCopyRunsOnTheChosenPortAndIsStoppedAtExit) {
  LauncherHarness h(brisvana_options(false));
  // The port stored here is the one the shutdown reports later, written as Some(11437) in its log
  // line.
  h.app().manage<launcher::brisvana::OllamaPort>(launcher::brisvana::OllamaPort{11437});
  const fs::path exe = h.data_dir() / "ollama" / "bin" / "ollama.exe";
  place_engine(exe);
  const fs::path dump = h.appdata() / "engine-env.json";
  // With this variable set, the spawned engine writes its argv and environment as JSON to dump;
  // the checks on env below read that file.
  h.env().set("STANDIN_ENGINE_ENV_DUMP", dump.string());

  // The BootstrapInputs hold the app, the engine port 11437, the backend port 7860 and a false
  // flag. No backend runs here.
  launcher::brisvana::ollama_bootstrap(BootstrapInputs{h.app(), 11437, 7860, false});

  const auto pid = engine_pid(h);
  ASSERT_TRUE(pid) << h.log();
  const fs::path owned = h.data_dir() / "ollama" / "owned.pid";
  // owned.pid must hold exactly the decimal pid, with no newline or other text.
  EXPECT_EQ(read_text(owned), std::to_string(*pid));
  const auto env = nlohmann::json::parse(read_text(dump));
  EXPECT_EQ(env["argv"][1], "serve");
  EXPECT_EQ(env["OLLAMA_HOST"], "127.0.0.1:11437");
  EXPECT_EQ(env["OLLAMA_MODELS"], (h.data_dir() / "ollama" / "models").string());

  // Equal phases in a row are collapsed, so several statuses within one phase count once and only
  // the order of phases is compared.
  std::vector<std::string> phases;
  for (const auto& e : testing_support::status_events(h.headless())) {
    const std::string phase = e["phase"];
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
  }
  // No backend answers here: the finish waits for its interface.
  EXPECT_EQ(phases, (std::vector<std::string>{"ollama", "start", "downloading", "loading-ui"}));
  EXPECT_NE(h.log().find("Ollama portable listo en http://127.0.0.1:11437\n"), std::string::npos);

  // The reason "prueba" reappears as the first shutdown line in the expected log tail below.
  launcher::brisvana::shutdown_app(h.app(), "prueba");
  EXPECT_TRUE(testing_support::port_becomes_free(11437));
  EXPECT_FALSE(platform::process_exists(*pid));
  EXPECT_FALSE(fs::exists(owned));

  const auto lines = lines_of(h.log());
  const std::string p = std::to_string(*pid);
  const std::vector<std::string> expected = {
      "shutdown_app: prueba",
      "kill_ollama_child: terminando Ollama iniciado por esta app (pid=" + p + ")",
      "kill_ollama_child: pid=" + p + " terminado; puerto Some(11437) sin listener y enlazable",
      "kill_ollama_child: OK", "shutdown_app: procesos propios terminados y puertos liberados"};
  // Lines logged before the shutdown are skipped. From the first shutdown line on, the log must
  // equal expected exactly, in order and with nothing after it.
  auto at = std::find(lines.begin(), lines.end(), expected[0]);
  ASSERT_NE(at, lines.end()) << h.log();
  EXPECT_EQ(std::vector<std::string>(at, lines.end()), expected);
}

TEST(EngineStart, ChildRegisteredAfterShutdownBeganIsStoppedAndNotRecorded) {
  LauncherHarness h(brisvana_options(false));
  const fs::path exe = h.data_dir() / "ollama" / "ollama.exe";
  place_engine(exe);
  auto child = launcher::brisvana::start_ollama_serve(exe, 11438, launcher::models_dir());
  ASSERT_TRUE(child) << child.error();
  const uint32_t pid = child->pid();
  // The flag is raised after the child is running but before it is registered, which reproduces a
  // start that loses the race with a shutdown.
  h.app().state<launcher::ShutdownState>().flag.store(true);

  // Registration refuses and stops the child itself. Afterwards there is no process, no engine
  // slot, no pending stop and no owned.pid.
  EXPECT_FALSE(launcher::brisvana::register_ollama_child(
      BootstrapInputs{h.app(), 11438, 7860, false}, std::move(child).value(), 11438));
  EXPECT_FALSE(platform::process_exists(pid));
  EXPECT_FALSE(engine_pid(h));
  EXPECT_TRUE(h.app().state<launcher::PendingStops>().list.lock()->empty());
  EXPECT_FALSE(fs::exists(h.data_dir() / "ollama" / "owned.pid"));
  EXPECT_NE(h.log().find("kill_ollama_child: OK\n"), std::string::npos);
  // The absence of this text shows the ownership message was never written for the refused child.
  EXPECT_EQ(h.log().find("iniciado por esta instancia"), std::string::npos);
}

TEST(EngineStart, BackendStopLeavesTheEngineRecordAlone) {
  LauncherHarness h(brisvana_options(false));
  const fs::path owned = h.data_dir() / "ollama" / "owned.pid";
  place_file(owned);
  // Removing a pending stop recorded for the backend must leave owned.pid in place. Only the
  // record built by engine_stop_record removes it. The pid 1 only fills the record.
  launcher::pending_stop_remove(h.app(), launcher::PendingStop{"kill_backend_child", 1, 7860});
  EXPECT_TRUE(fs::exists(owned));
  launcher::pending_stop_remove(h.app(), launcher::brisvana::engine_stop_record(1, std::nullopt));
  EXPECT_FALSE(fs::exists(owned));
}

// CountingTime records each pause instead of sleeping. With nothing listening on 11439, the wait
// makes 60 pauses of 500 each (30000 in all) and then returns false.
TEST(EngineStart, ApiThatNeverAnswersIsGivenSixtyProbes) {
  auto clock = std::make_shared<CountingTime>();
  ClockScope scope(clock);
  EXPECT_FALSE(launcher::brisvana::wait_ollama_api(11439));
  EXPECT_EQ(clock->pauses(), std::vector<long long>(60, 500));
}

}  // namespace
