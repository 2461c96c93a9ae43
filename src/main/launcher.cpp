#include "main/launcher.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "main/commands.h"
#include "main/setup.h"
#include "main/states.h"
#include "main/status.h"
#include "platform/fs.h"
#include "platform/http.h"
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
  platform::http_init();
  // Exit signals are taken from the first instruction: before the app exists nothing has been
  // started, so the process ends at once; afterwards the request waits for the loop, whose
  // shutdown stops what the setup hook started.
  struct ExitRequest {
    std::mutex m;
    std::optional<shell::AppHandle> handle;
  };
  auto exit_request = std::make_shared<ExitRequest>();
  platform::watch_exit_signals([exit_request] {
    std::lock_guard lock(exit_request->m);
    if (!exit_request->handle) std::_Exit(0);
    exit_request->handle->exit(0);
  });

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

  {
    std::lock_guard lock(exit_request->m);
    exit_request->handle = app->handle();
  }
  int code = app->run(road.on_run_event);
  // Worker threads may still run: a file write of theirs under way is let finish, so that none
  // leaves its temporary file, and no static destructor runs under them.
  platform::end_file_writes();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace launcher
