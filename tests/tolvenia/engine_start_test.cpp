// Starting the engine and keeping its record: the portable copy's environment, the search-path
// engine, an engine that never listens, a second registration, and where ollama.exe is found.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "main/tolvenia/engine.h"
#include "main/tolvenia/processes.h"
#include "platform/net.h"
#include "platform/process.h"
#include "support/engine_fixture.h"
#include "support/temp_dir.h"
#include "tolvenia/fixture.h"

namespace fs = std::filesystem;
using launcher::tolvenia::find_ollama_exe;
using launcher::tolvenia::OllamaState;
using testing_support::LauncherHarness;
using testing_support::read_text;
using testing_support::TempDir;
using tolvenia_test::direct;
using tolvenia_test::FastClock;

namespace {

// Reads the engine slot while its lock guard lives. An empty slot gives nullopt; otherwise the
// number comes from engine_pid on whatever engine is held.
std::optional<uint32_t> held_pid(const LauncherHarness& h) {
  auto slot = h.app().state<OllamaState>().engine.lock();
  if (!*slot) return std::nullopt;
  return launcher::tolvenia::engine_pid(**slot);
}

// Creates every missing parent folder first, so a file can be placed at any depth. The one byte
// written is never read; only the file's name and place matter.
void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

// The environment a running process was started with, as the system holds it.
std::map<std::string, std::string> environment_of(uint32_t pid) {
  // Each entry in /proc/<pid>/environ ends in a NUL byte. Splitting at the first '=' keeps any
  // later '=' inside the value, and entries without one are dropped. A process that is gone leaves
  // the stream failed, so the map comes back empty.
  std::map<std::string, std::string> env;
  std::ifstream entries("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  for (std::string entry; std::getline(entries, entry, '\0');) {
    const auto equals = entry.find('=');
    if (equals != std::string::npos) env[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return env;
}

// The launcher's search path reaches the engine byte for byte, an entry that is not UTF-8
// included.
TEST(EngineStart, PortableCopyGetsItsFoldersAndIsRecorded) {
  LauncherHarness h(direct());
  // The middle entry holds the bytes 0xFF and 0xFE, which are not valid UTF-8. The PATH check
  // below compares raw bytes, so any change on the way to the engine shows up there.
  const std::string search_path = "/usr/bin:/opt/herramientas-\xFF\xFE:/bin";
  h.env().set("PATH", search_path);
  h.start();
  const fs::path engine_dir = h.data_dir() / "ollama";
  fs::create_directories(engine_dir);
  fs::copy_file(testing_support::stand_in_engine_exe(), engine_dir / "ollama.exe");

  // The last argument is the portable flag, echoed as portable=true in the log line checked below.
  // Compared with the non-portable test that follows, it is what brings the engine's own folders
  // and the prefixed search path.
  ASSERT_TRUE(launcher::tolvenia::start_ollama_serve(h.app(), engine_dir / "ollama.exe",
                                                     h.data_dir(), true));
  auto pid = held_pid(h);
  ASSERT_TRUE(pid);
  auto env = environment_of(*pid);
  EXPECT_EQ(env["OLLAMA_HOST"], "127.0.0.1:11434");
  EXPECT_EQ(env["OLLAMA_MODELS"], (engine_dir / "models").string());
  // The engine's folder comes first, then the data folder, then the launcher's path unchanged.
  // With a data_dir of /d this reads /d/ollama:/d:/usr/bin:/opt/herramientas-…:/bin.
  EXPECT_EQ(env["PATH"], engine_dir.string() + ":" + h.data_dir().string() + ":" + search_path);
  // The start creates the models folder that OLLAMA_MODELS points at.
  EXPECT_TRUE(fs::is_directory(engine_dir / "models"));
  const std::string log = h.log();
  EXPECT_NE(log.find("Iniciando '" + (engine_dir / "ollama.exe").string() +
                     "' serve en 127.0.0.1:11434 (portable=true)"),
            std::string::npos);
  // The record is the decimal number followed by one newline, the same form the reuse tests read
  // back.
  EXPECT_EQ(read_text(engine_dir / "owned.pid"), std::to_string(*pid) + "\n");
  EXPECT_EQ(launcher::tolvenia::current_status_copy(h.app()).phase, "start");

  // A single shutdown ends the engine, deletes owned.pid and frees port 11434.
  launcher::tolvenia::shutdown_services(h.app());
  EXPECT_FALSE(platform::process_exists(*pid));
  EXPECT_FALSE(fs::exists(engine_dir / "owned.pid"));
  EXPECT_TRUE(testing_support::wait_port_closed(11434));
}

TEST(EngineStart, SearchPathEngineKeepsItsOwnModelStore) {
  LauncherHarness h(direct());
  const fs::path dump = h.appdata() / "env.json";
  h.env().set("STANDIN_ENGINE_ENV_DUMP", dump.string());
  h.env().set("OLLAMA_MODELS", "/somewhere/else");
  h.env().set("PATH", testing_support::stand_in_engine_dir().string() + ":/usr/bin:/bin");
  h.start();
  // The program is the bare name ollama, found through the PATH set above, with portable false.
  ASSERT_TRUE(launcher::tolvenia::start_ollama_serve(h.app(), "ollama", h.data_dir(), false));
  auto env = nlohmann::json::parse(read_text(dump));
  EXPECT_EQ(env["OLLAMA_MODELS"], "/somewhere/else");
  EXPECT_EQ(env["PATH"], testing_support::stand_in_engine_dir().string() + ":/usr/bin:/bin");
  EXPECT_NE(h.log().find("Iniciando 'ollama' serve en 127.0.0.1:11434 (portable=false)"),
            std::string::npos);
  launcher::tolvenia::shutdown_services(h.app());
  EXPECT_TRUE(testing_support::wait_port_closed(11434));
}

// The listen delay, in milliseconds by its name, is ten minutes. That is far beyond the start's
// wait for the HTTP API, which FastClock also cuts a thousandfold, so the start gives up and
// returns false.
TEST(EngineStart, EngineThatNeverListensIsReportedAndStillStoppedAtExit) {
  FastClock fast;
  LauncherHarness h(direct());
  h.env().set("STANDIN_ENGINE_LISTEN_DELAY_MS", "600000");
  h.env().set("PATH", testing_support::stand_in_engine_dir().string() + ":/usr/bin:/bin");
  h.start();
  EXPECT_FALSE(launcher::tolvenia::start_ollama_serve(h.app(), "ollama", h.data_dir(), false));
  EXPECT_NE(h.log().find("Ollama arrancó pero la API HTTP no respondió a tiempo."),
            std::string::npos);
  // Even after the failed start, the engine stays held in the slot and alive. The shutdown below
  // is what must stop it.
  auto pid = held_pid(h);
  ASSERT_TRUE(pid);
  EXPECT_TRUE(platform::process_exists(*pid));
  launcher::tolvenia::shutdown_services(h.app());
  EXPECT_FALSE(platform::process_exists(*pid));
}

// Registering a second engine replaces the held one and rewrites owned.pid with the second number,
// but leaves the first running. The shutdown then ends only the second, and the test ends the
// first itself with taskkill_tree.
TEST(EngineStart, SecondRegistrationReplacesTheFirstWithoutStoppingIt) {
  LauncherHarness h(direct());
  h.start();
  auto spawn_sleep = [] { return std::make_unique<platform::Child>(tolvenia_test::sleeper()); };
  auto first = spawn_sleep();
  const uint32_t first_pid = first->pid();
  launcher::tolvenia::register_ollama_child(h.app(),
                                            launcher::tolvenia::OwnEngine{std::move(first)});
  auto second = spawn_sleep();
  const uint32_t second_pid = second->pid();
  launcher::tolvenia::register_ollama_child(h.app(),
                                            launcher::tolvenia::OwnEngine{std::move(second)});

  EXPECT_TRUE(platform::process_exists(first_pid));
  EXPECT_EQ(read_text(h.data_dir() / "ollama" / "owned.pid"), std::to_string(second_pid) + "\n");
  launcher::tolvenia::shutdown_services(h.app());
  EXPECT_FALSE(platform::process_exists(second_pid));
  EXPECT_TRUE(platform::process_exists(first_pid));
  launcher::tolvenia::taskkill_tree(first_pid);
}

// A registration that arrives after shutdown_services has run stops the process at once and writes
// no record, so a late engine cannot outlive the launcher.
TEST(EngineStart, AnEngineRegisteredAfterTheShutdownIsStoppedAtOnce) {
  LauncherHarness h(direct());
  h.start();
  launcher::tolvenia::shutdown_services(h.app());
  auto late = std::make_unique<platform::Child>(tolvenia_test::sleeper());
  const uint32_t pid = late->pid();
  launcher::tolvenia::register_ollama_child(h.app(),
                                            launcher::tolvenia::OwnEngine{std::move(late)});
  EXPECT_FALSE(platform::process_exists(pid));
  EXPECT_FALSE(fs::exists(h.data_dir() / "ollama" / "owned.pid"));
}

// After a shutdown, the start still logs its Iniciando line, then writes the refusal as the log's
// very last line and registers nothing. EXPECT_LT also requires the Iniciando line to exist: a
// missing one gives npos, which is never less than refused.
TEST(EngineStart, NothingIsStartedOnceTheShutdownHasBegun) {
  LauncherHarness h(direct());
  h.env().set("PATH", testing_support::stand_in_engine_dir().string() + ":/usr/bin:/bin");
  h.start();
  launcher::tolvenia::shutdown_services(h.app());
  EXPECT_FALSE(launcher::tolvenia::start_ollama_serve(h.app(), "ollama", h.data_dir(), false));
  EXPECT_FALSE(held_pid(h));
  const std::string log = h.log();
  // The refusal has the last word on the start.
  const std::string refusal = "start_ollama_serve: cancelado por cierre; no se inicia Ollama\n";
  const auto refused = log.rfind(refusal);
  ASSERT_NE(refused, std::string::npos) << log;
  EXPECT_EQ(refused + refusal.size(), log.size()) << log;
  EXPECT_LT(log.find("Iniciando 'ollama' serve en 127.0.0.1:11434"), refused) << log;
  EXPECT_EQ(log.find("Ollama propio registrado"), std::string::npos) << log;
  // Nothing is listening on 11434 afterwards.
  EXPECT_FALSE(platform::can_connect_loopback(11434));
}

// Holding OllamaState's starting mutex plays the part of a start in progress. The shutdown thread
// logs "cerrando" and then blocks on that mutex, as shown by the missing "listo" line after the
// 300 ms pause.
TEST(EngineStart, AShutdownWaitsForAnEngineBeingStartedAndStopsIt) {
  LauncherHarness h(direct());
  h.start();
  std::unique_lock starting(h.app().state<OllamaState>().starting);
  std::thread closing([&] { launcher::tolvenia::shutdown_services(h.app()); });
  ASSERT_TRUE(h.wait_for_log("shutdown_services: cerrando"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(h.log().find("shutdown_services: listo"), std::string::npos);
  // The start in progress places its engine, then lets the shutdown go on.
  auto child = std::make_unique<platform::Child>(tolvenia_test::sleeper());
  const uint32_t pid = child->pid();
  *h.app().state<OllamaState>().engine.lock() = launcher::tolvenia::OwnEngine{std::move(child)};
  starting.unlock();
  if (!LauncherHarness::wait_until(
          [&] { return h.log().find("shutdown_services: listo") != std::string::npos; })) {
    ADD_FAILURE() << "the shutdown never ended once the start let it go:\n" << h.log();
    std::abort();  // its thread still uses the harness
  }
  closing.join();
  EXPECT_FALSE(platform::process_exists(pid));
  EXPECT_NE(h.log().find("Deteniendo Ollama propio (PID " + std::to_string(pid) + ")."),
            std::string::npos);
}

// find_ollama_exe on a folder that does not exist finds nothing.
TEST(FindEngine, DirectCandidatesThenAFilesFirstSearch) {
  TempDir dir;
  const fs::path root = dir.path();
  EXPECT_FALSE(find_ollama_exe(root / "missing"));

  // Only under the folders the search skips, under a different letter case, or too deep.
  touch(root / "models" / "ollama.exe");
  // Matching uses the exact name ollama.exe, and models, cache and logs are not searched. A file
  // five folders below the root is too deep, so none of these five files is found.
  touch(root / "cache" / "ollama.exe");
  touch(root / "logs" / "ollama.exe");
  touch(root / "x" / "OLLAMA.EXE");
  touch(root / "a" / "b" / "c" / "d" / "e" / "ollama.exe");
  EXPECT_FALSE(find_ollama_exe(root));

  // Four folders down is still within the search's reach.
  touch(root / "a" / "b" / "c" / "d" / "ollama.exe");
  EXPECT_EQ(find_ollama_exe(root), root / "a" / "b" / "c" / "d" / "ollama.exe");

  // Each later file wins over all those touched before it. That fixes the order of the direct
  // candidates: bin/ollama.exe, then ollama.exe at the root, then ollama/bin/ollama.exe, then
  // ollama/ollama.exe, all ahead of anything the search finds.
  touch(root / "ollama" / "ollama.exe");
  EXPECT_EQ(find_ollama_exe(root), root / "ollama" / "ollama.exe");
  touch(root / "ollama" / "bin" / "ollama.exe");
  EXPECT_EQ(find_ollama_exe(root), root / "ollama" / "bin" / "ollama.exe");
  touch(root / "ollama.exe");
  EXPECT_EQ(find_ollama_exe(root), root / "ollama.exe");
  touch(root / "bin" / "ollama.exe");
  EXPECT_EQ(find_ollama_exe(root), root / "bin" / "ollama.exe");
}

}  // namespace
