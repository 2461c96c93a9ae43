/*
 * Builds a launcher for tests that runs in this same process. The constructor puts the shell app
 * on a headless backend, with APPDATA set to a temporary folder and a fixed memory figure. start()
 * runs the app's loop on a thread of its own and waits for setup. The destructor asks the loop to
 * exit and joins it. The loop's return value fulfils exit_promise_, and start(), wait_exit() and
 * the destructor all watch it through exit_code_.
 */
#include "support/launcher_harness.h"

#include "main/app_config.h"
#include "main/launcher.h"
#include "platform/http.h"
#include "platform/memory.h"
#include "platform/net.h"
#include "support/recording_tool.h"

namespace testing_support {

std::filesystem::path stand_in_backend_dir() {
  return QUIMBREL_TEST_BIN_DIR;
}
std::filesystem::path stand_in_engine_dir() {
  return std::filesystem::path(QUIMBREL_TOOLS_BIN_DIR) / "stand-ins" / "engine";
}

shell::Context test_context() {
  shell::Context ctx;
  ctx.product_name = "Flormeta";
  shell::WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Flormeta";
  ctx.windows.push_back(w);
  return ctx;
}

// A port counts as free only when nothing accepts a connection on it and a fresh bind succeeds,
// and both checks run on each poll.
bool port_becomes_free(uint16_t port, std::chrono::milliseconds limit) {
  return LauncherHarness::wait_until(
      [port] { return !platform::can_connect_loopback(port) && platform::can_bind_loopback(port); },
      limit);
}

LauncherHarness::LauncherHarness(HarnessOptions options) {
  platform::http_init();  // as the program's start does, before any thread
  env_.set("APPDATA", dir_.path().string());
  double ram = options.ram_gb;
  // The figure is captured by value, so the memory source does not depend on `options` living on;
  // the destructor resets it to empty.
  platform::set_memory_source([ram] { return ram; });

  road_ = options.road.value_or(launcher::flormeta_road());
  shell::Builder builder;
  builder.plugin_shell();
  road_.register_states(builder);
  builder.sidecar_dir(options.sidecar_dir.value_or(stand_in_backend_dir()).string());
  bool run_setup = options.run_setup;
  builder.invoke_handler(road_.dispatch_command)
      .setup([this, run_setup](const shell::AppHandle& app) {
        platform::Status s;
        if (run_setup) s = road_.setup(app);
        setup_done_.set_value();
        return s;
      });
  auto backend = std::make_unique<shell::HeadlessBackend>();
  headless_ = backend.get();
  auto app = builder.build(test_context(), std::move(backend));
  app_.emplace(std::move(*app));
  handle_.emplace(app_->handle());
  // A shared future, because start(), wait_exit() and the destructor each wait on it, and get()
  // may be called more than once.
  exit_code_ = exit_promise_.get_future().share();
}

LauncherHarness::~LauncherHarness() {
  if (loop_.joinable()) {
    // Asks for an exit only if the loop has not ended. Past the bound, end_hung ends the test
    // program instead of blocking forever in join().
    if (exit_code_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      handle_->exit(0);
    }
    if (exit_code_.wait_for(kWaitLimit) != std::future_status::ready) {
      end_hung("the launcher's loop to end", kWaitLimit);
    }
    loop_.join();
  }
  platform::set_memory_source({});
}

void LauncherHarness::start() {
  loop_ = std::thread([this] { exit_promise_.set_value(app_->run(road_.on_run_event)); });
  // A run that ends before its setup (it failed to start) counts as done too.
  const auto end = std::chrono::steady_clock::now() + kWaitLimit;
  auto setup = setup_done_.get_future();
  while (setup.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
         exit_code_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() >= end)
      end_hung("the launcher's setup to return", kWaitLimit);
  }
}

void LauncherHarness::on_main(std::function<void()> fn, std::string_view what,
                              std::chrono::milliseconds limit) {
  run_on_main_within(*headless_, std::move(fn), what, limit);
}

void run_on_main_within(shell::HeadlessBackend& backend, std::function<void()> fn,
                        std::string_view what, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // When post refuses the task, nothing will ever fulfil `done`, so the function returns at once
  // instead of waiting out the bound.
  if (!backend.post([fn = std::move(fn), done] {
        fn();
        done->set_value();
      })) {
    return;
  }
  value_within(std::move(finished), what, limit);
}

std::filesystem::path gated_backend_dir(const std::filesystem::path& dir,
                                        const std::filesystem::path& gate) {
  const auto backend = stand_in_backend_dir() / "backend";
  // The poll count is kWaitLimit.count() times 20, with one 0.05 s sleep per poll; once the count
  // runs out, the script starts the backend without the gate.
  const auto polls = std::to_string(kWaitLimit.count() * 20);
  write_script(dir, "backend",
               "i=0\nwhile [ ! -e '" + gate.string() + "' ] && [ $i -lt " + polls +
                   " ]; do sleep 0.05; i=$((i+1)); done\nexec '" + backend.string() + "' \"$@\"\n");
  return dir;
}

std::optional<int> LauncherHarness::wait_exit(std::chrono::milliseconds limit) {
  if (exit_code_.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return exit_code_.get();
}

std::filesystem::path LauncherHarness::data_dir() const {
  return dir_.path() / launcher::load_app_config().data_dir_name;
}

std::string LauncherHarness::log() const {
  return read_text(data_dir() / "logs" / "ollama.log");
}

::testing::AssertionResult LauncherHarness::wait_for_log(const std::string& text,
                                                         std::chrono::milliseconds limit) const {
  if (wait_until([&] { return log().find(text) != std::string::npos; }, limit)) {
    return ::testing::AssertionSuccess();
  }
  // On failure only the log's last 4000 characters are shown. For example, a 10000-character log
  // shows characters 6000 onward.
  constexpr std::size_t kShown = 4000;
  const std::string all = log();
  return ::testing::AssertionFailure()
         << "waited " << limit.count() << " ms for the log to hold \"" << text << "\"; its end:\n"
         << (all.size() > kShown ? all.substr(all.size() - kShown) : all);
}

bool LauncherHarness::wait_until(const std::function<bool()>& pred,
                                 std::chrono::milliseconds limit) {
  return testing_support::wait_until(pred, limit);
}

}  // namespace testing_support
