// The shell as a program starts it: the first program's context (its embedded splash page) on
// the GTK backend. Exits at the page's first `current_status` call.
#include "context/context.h"
#include "elapsed.h"
#include "shell/app.h"
#include "shell/backend.h"

int main() {
  shell::Builder builder;
  builder.invoke_handler([](const shell::AppHandle&, const std::string& command,
                            const nlohmann::json&) -> std::optional<shell::CommandResult> {
    if (command == "current_status") bench::report_and_exit();
    return std::nullopt;
  });
  auto app = builder.build(context::build_flormeta_context(), shell::make_gtk_backend());
  if (!app) {
    std::fprintf(stderr, "startup_shell: %s\n", app.error().c_str());
    return 1;
  }
  return app->run([](const shell::AppHandle&, shell::RunEvent&) {});
}
