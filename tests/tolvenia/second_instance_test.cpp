// A second instance on the same data folder: the engine that owned.pid names belongs to the
// instance still running, so the second one uses it (or waits for it) without adopting, stopping,
// replacing or rewriting it. A lone run holds the folder and still adopts. Real stand-in engines,
// real processes, the lock on a real file.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "main/tolvenia/engine.h"
#include "main/tolvenia/processes.h"
#include "platform/file_lock.h"
#include "support/counting_time.h"
#include "support/engine_fixture.h"
#include "support/temp_dir.h"
#include "tolvenia/fixture.h"

namespace fs = std::filesystem;
using launcher::tolvenia::AdoptedEngine;
using launcher::tolvenia::OllamaState;
using platform::FileLock;
using testing_support::EngineEnv;
using testing_support::LauncherHarness;
using testing_support::read_text;
using testing_support::RunningEngine;
using tolvenia_test::direct;
using tolvenia_test::FastClock;
using tolvenia_test::status_of;

namespace {

constexpr uint16_t kNoBackend = 7860;

// A data folder with owned.pid naming `pid`, and the folder's lock, when `held`, taken the way
// the instance still running holds it.
struct Folder {
  explicit Folder(LauncherHarness& h, uint32_t pid, bool held)
      : record(h.data_dir() / "ollama" / "owned.pid") {
    fs::create_directories(record.parent_path());
    std::ofstream(record, std::ios::binary) << pid << "\n";
    if (held) {
      other_instance.emplace(FileLock::try_take(h.data_dir() / "instance.lock"));
      EXPECT_EQ(other_instance->state(), FileLock::State::Held);
    }
  }
  fs::path record;
  std::optional<FileLock> other_instance;
};

bool holds_engine(const LauncherHarness& h) {
  return h.app().state<OllamaState>().engine.lock()->has_value();
}

TEST(SecondInstance, UsesTheRunningInstancesEngineWithoutAdoptingOrStoppingIt) {
  FastClock fast;
  RunningEngine engine(EngineEnv{{"STANDIN_ENGINE_MODELS", "llama3.2:3b"}});
  ASSERT_TRUE(engine.wait_up());
  LauncherHarness h(direct());
  Folder folder(h, engine.pid(), true);
  h.start();
  launcher::tolvenia::ollama_bootstrap(h.app(), kNoBackend);

  const std::string log = h.log();
  EXPECT_NE(log.find("Ollama de sistema ya escuchaba en 11434; no se detendrá al salir."),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Reutilizando"), std::string::npos) << log;
  EXPECT_NE(log.find("Modelo 'llama3.2:3b' ya estaba descargado."), std::string::npos) << log;
  EXPECT_FALSE(holds_engine(h));

  launcher::tolvenia::shutdown_services(h.app());
  EXPECT_TRUE(engine.alive());
  EXPECT_EQ(read_text(folder.record), std::to_string(engine.pid()) + "\n");
}

TEST(SecondInstance, WithoutAnAnsweringEngineStartsNoneAndLeavesTheRecordedOneAlone) {
  FastClock fast;
  // The running instance's engine, recorded but not answering yet where the launcher looks.
  RunningEngine starting(EngineEnv{{"OLLAMA_HOST", "127.0.0.1:11500"}});
  LauncherHarness h(direct());
  // An engine on the search path that a lone run would start.
  h.env().set("PATH", testing_support::stand_in_engine_dir().string() + ":/usr/bin:/bin");
  Folder folder(h, starting.pid(), true);
  h.start();
  launcher::tolvenia::ollama_bootstrap(h.app(), kNoBackend);

  const std::string log = h.log();
  EXPECT_EQ(log.find("PID propio"), std::string::npos) << log;
  EXPECT_EQ(log.find("Iniciando '"), std::string::npos) << log;
  EXPECT_NE(log.find("No se inicia Ollama: otra instancia de Tolvenia usa la carpeta de datos y "
                     "su Ollama no responde."),
            std::string::npos)
      << log;
  const auto s = status_of(h);
  EXPECT_EQ(s.phase, "warning");
  EXPECT_EQ(s.message,
            "No se pudo preparar Ollama (otra instancia de Tolvenia usa la carpeta de datos y su "
            "Ollama no responde). La app abrirá; la IA quedará desconectada.");
  EXPECT_TRUE(s.ollama_done);
  EXPECT_FALSE(holds_engine(h));
  EXPECT_FALSE(launcher::tolvenia::ollama_api_up(launcher::tolvenia::ollama_agent()));

  launcher::tolvenia::shutdown_services(h.app());
  EXPECT_TRUE(starting.alive());
  EXPECT_EQ(read_text(folder.record), std::to_string(starting.pid()) + "\n");
}

TEST(SecondInstance, AnEngineThatComesUpWhileItWaitsIsUsed) {
  // The wait's pauses are held from its first on until the engine answers, however long its
  // start-up takes here.
  auto clock = std::make_shared<testing_support::CountingTime>();
  testing_support::TimeSourceScope scope(clock);
  clock->hold();
  LauncherHarness h(direct());
  h.env().set("STANDIN_ENGINE_MODELS", "llama3.2:3b");
  Folder folder(h, 0, true);
  h.start();
  // The backend counts as ready, so the finish does not wait for it.
  tolvenia_test::change_status(h, [](auto& s) { s.can_continue = true; });
  std::optional<RunningEngine> engine;
  {
    testing_support::BoundedThread bootstrap(
        "the bootstrap to end", [&] { launcher::tolvenia::ollama_bootstrap(h.app(), kNoBackend); });
    // Once the bootstrap waits for an engine, the running instance's own comes up. (No early
    // return: the thread is joined in every case.)
    EXPECT_TRUE(LauncherHarness::wait_until([&] { return !clock->pauses().empty(); }))
        << "the bootstrap never began to wait";
    EXPECT_NE(h.log().find("preparando el motor de IA"), std::string::npos) << h.log();
    engine.emplace();
    EXPECT_TRUE(LauncherHarness::wait_until(
        [] { return launcher::tolvenia::ollama_api_up(launcher::tolvenia::ollama_agent()); }));
    clock->release();
  }
  EXPECT_NE(h.log().find("Servicio Ollama disponible"), std::string::npos) << h.log();
  EXPECT_NE(h.log().find("no se detendrá al salir."), std::string::npos) << h.log();
  launcher::tolvenia::shutdown_services(h.app());
  EXPECT_TRUE(engine->alive());
}

TEST(SecondInstance, ALoneRunHoldsTheFolderAndStillAdopts) {
  struct Case {
    const char* name;
    bool lock_can_be_created;
  };
  for (const Case c : {Case{"free lock", true}, Case{"lock that cannot be created", false}}) {
    SCOPED_TRACE(c.name);
    FastClock fast;
    RunningEngine engine(EngineEnv{{"STANDIN_ENGINE_MODELS", "llama3.2:3b"}});
    ASSERT_TRUE(engine.wait_up());
    LauncherHarness h(direct());
    Folder folder(h, engine.pid(), false);
    if (!c.lock_can_be_created) fs::create_directories(h.data_dir() / "instance.lock");
    h.start();
    launcher::tolvenia::ollama_bootstrap(h.app(), kNoBackend);

    EXPECT_NE(h.log().find("Reutilizando Ollama portable ya en ejecución (PID " +
                           std::to_string(engine.pid()) + ")."),
              std::string::npos);
    EXPECT_TRUE(
        std::holds_alternative<AdoptedEngine>(**h.app().state<OllamaState>().engine.lock()));
    // Held for the rest of the run: a second instance finds the folder taken.
    if (c.lock_can_be_created) {
      EXPECT_EQ(FileLock::try_take(h.data_dir() / "instance.lock").state(), FileLock::State::Busy);
    }
    launcher::tolvenia::shutdown_services(h.app());
    EXPECT_TRUE(LauncherHarness::wait_until([&] { return !engine.alive(); }));
  }
}

}  // namespace
