#include "support/launcher_harness.h"

#include "main/app_config.h"
#include "main/launcher.h"
#include "platform/http.h"
#include "platform/memory.h"
#include "platform/net.h"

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

bool port_becomes_free(uint16_t port, std::chrono::milliseconds limit) {
  return LauncherHarness::wait_until(
      [port] { return !platform::can_connect_loopback(port) && platform::can_bind_loopback(port); },
      limit);
}

LauncherHarness::LauncherHarness(HarnessOptions options) {
  platform::http_init();  // as the program's start does, before any thread
  env_.set("APPDATA", dir_.path().string());
  double ram = options.ram_gb;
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
  exit_code_ = exit_promise_.get_future().share();
}

LauncherHarness::~LauncherHarness() {
  if (loop_.joinable()) {
    if (exit_code_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      handle_->exit(0);
    }
    loop_.join();
  }
  platform::set_memory_source({});
}

void LauncherHarness::start() {
  loop_ = std::thread([this] { exit_promise_.set_value(app_->run(road_.on_run_event)); });
  setup_done_.get_future().wait();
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

bool LauncherHarness::wait_for_log(const std::string& text, std::chrono::milliseconds limit) const {
  return wait_until([&] { return log().find(text) != std::string::npos; }, limit);
}

bool LauncherHarness::wait_until(const std::function<bool()>& pred,
                                 std::chrono::milliseconds limit) {
  return testing_support::wait_until(pred, limit);
}

}  // namespace testing_support
