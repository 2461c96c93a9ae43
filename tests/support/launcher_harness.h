#pragma once
// Runs a program's launcher (the first program's by default) in-process on the headless shell: its
// own data folder, the stand-in backend as sidecar, the loop on a thread of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "main/launcher.h"
#include "shell/app.h"
#include "shell/headless.h"
#include "support/bounds.h"
#include "support/temp_dir.h"

namespace testing_support {

struct HarnessOptions {
  // Folder that holds the `backend` sidecar; the stand-in's folder by default.
  std::optional<std::filesystem::path> sidecar_dir;
  double ram_gb = 16.0;
  bool run_setup = true;
  // The program under test; the first program's by default.
  std::optional<launcher::Road> road;
};

class LauncherHarness {
 public:
  explicit LauncherHarness(HarnessOptions options = {});
  ~LauncherHarness();

  // Starts the loop (setup runs first on the loop's thread). Returns when setup has returned;
  // a setup that does not return within the tests' wait bound ends the test program.
  void start();
  // Waits for the loop to end; the exit code, or nothing on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60));

  shell::AppHandle app() const { return *handle_; }
  shell::HeadlessBackend& headless() { return *headless_; }
  const std::filesystem::path& appdata() const { return dir_.path(); }
  // The launcher's data folder under this harness's APPDATA.
  std::filesystem::path data_dir() const;
  EnvGuard& env() { return env_; }

  std::string log() const;
  // Waits until the log holds the text (polling). The failure names the text and shows the log's
  // end.
  ::testing::AssertionResult wait_for_log(const std::string& text,
                                          std::chrono::milliseconds limit = kWaitLimit) const;
  // Polls the predicate until it holds or the limit passes.
  static bool wait_until(const std::function<bool()>& pred,
                         std::chrono::milliseconds limit = kWaitLimit);
  // Runs the function on the loop's thread and waits for it at most the limit (then the test
  // program ends, naming `what`). Nothing runs once the loop has ended.
  void on_main(std::function<void()> fn, std::string_view what = "a task on the main thread",
               std::chrono::milliseconds limit = kWaitLimit);

 private:
  TempDir dir_;
  EnvGuard env_;
  shell::HeadlessBackend* headless_ = nullptr;
  std::optional<shell::AppHandle> handle_;
  std::optional<shell::App> app_;
  launcher::Road road_;
  std::thread loop_;
  std::promise<void> setup_done_;
  std::shared_future<int> exit_code_;
  std::promise<int> exit_promise_;
};

// HeadlessBackend::run_on_main_and_wait with a bound: past it, the test program ends, naming
// `what`.
void run_on_main_within(shell::HeadlessBackend& backend, std::function<void()> fn,
                        std::string_view what, std::chrono::milliseconds limit = kWaitLimit);

// A folder whose `backend` starts the stand-in backend only once the file `gate` exists (it waits
// for it at most the tests' wait bound), so that a test can hold the backend back until an event
// it awaits has come first.
std::filesystem::path gated_backend_dir(const std::filesystem::path& dir,
                                        const std::filesystem::path& gate);

// Waits until the port on 127.0.0.1 has no listener and can be bound. A stopped process's port
// can stay held a moment by connections the kernel is still closing.
bool port_becomes_free(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The folder of the stand-in backend (`backend`) and engine (`ollama`).
std::filesystem::path stand_in_backend_dir();
std::filesystem::path stand_in_engine_dir();
// A minimal context with the one window "main".
shell::Context test_context();

}  // namespace testing_support
