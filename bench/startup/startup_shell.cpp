// The first program as it starts: its context (the embedded splash page) on the GTK backend, its
// managed states, its setup hook (port choice, profile files, sidecar, workers) and its commands.
// At the page's first `current_status` call the figure is written and the program shuts down
// as after a close, so nothing it started is left behind.
#include "context/context.h"
#include "elapsed.h"
#include "main/commands.h"
#include "main/launcher.h"
#include "main/setup.h"
#include "shell/app.h"
#include "shell/backend.h"

int main() {
  shell::Builder builder;
  builder.plugin_shell();
  launcher::register_states(builder);
  builder.setup(launcher::setup);
  builder.invoke_handler([](const shell::AppHandle& app, const std::string& command,
                            const nlohmann::json& args) -> std::optional<shell::CommandResult> {
    auto answer = launcher::dispatch_command(app, command, args);
    if (command == "current_status") {
      bench::report();
      app.exit(0);
    }
    return answer;
  });
  auto app = builder.build(context::build_flormeta_context(), shell::make_gtk_backend());
  if (!app) {
    std::fprintf(stderr, "startup_shell: %s\n", app.error().c_str());
    return 1;
  }
  int code = app->run(launcher::on_run_event);
  std::fflush(nullptr);
  std::_Exit(code);
}
