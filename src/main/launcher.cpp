#include "main/launcher.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "main/commands.h"
#include "main/setup.h"
#include "main/states.h"
#include "main/status.h"
#include "platform/thread.h"
#include "shell/fatal.h"

namespace launcher {

namespace {
constexpr std::size_t kContextStack = 8 * 1024 * 1024;
}

void register_states(shell::Builder& builder) {
  builder.manage<BackendState>();
  builder.manage<OllamaState>();
  builder.manage<ShutdownState>();
  builder.manage<BootstrapStarted>(platform::monotonic_now());
  builder.manage<PendingStops>();
  builder.manage<shell::Mutex<AppStatus>>(initial_status());
  builder.manage<Navigated>();
  builder.manage<LastProbe>();
}

Road flormeta_road() {
  return Road{register_states, setup, dispatch_command, on_run_event};
}

void run_launcher(const Road& road, std::function<shell::Context()> build_context,
                  std::function<std::unique_ptr<shell::Backend>()> make_backend) {
  shell::Builder builder;
  builder.plugin_shell();
  road.register_states(builder);
  builder.invoke_handler(road.dispatch_command).setup(road.setup);

  std::optional<shell::Context> context;
  bool started = platform::run_on_thread_with_stack(kContextStack, [&] {
    try {
      context = build_context();
    } catch (...) {
      shell::fatal_end("no se pudo construir el contexto de la app de escritorio", 101);
    }
  });
  if (!started) shell::fatal_end("no se pudo iniciar el hilo del contexto");

  auto app = builder.build(std::move(*context), make_backend());
  if (!app) shell::fatal_end("error al construir la app de escritorio: " + app.error());

  shell::AppHandle handle = app->handle();
  platform::watch_exit_signals([handle] { handle.exit(0); });
  int code = app->run(road.on_run_event);
  std::fflush(nullptr);
  // Worker threads may still run; leave without running static destructors under them.
  std::_Exit(code);
}

}  // namespace launcher
