// The first program on the headless shell, for tests that need a whole process (exit signals,
// context failure). The sidecar is looked for beside this executable.
// HEADLESS_FLORMETA_SIGNAL_AT=context|setup sends the process a SIGTERM at that point.
#include <signal.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "main/launcher.h"
#include "shell/headless.h"
#include "support/launcher_harness.h"

int main() {
  const char* signal_at = std::getenv("HEADLESS_FLORMETA_SIGNAL_AT");
  const std::string at = signal_at ? signal_at : "";
  launcher::Road road = launcher::flormeta_road();
  if (at == "setup") {
    road.setup = [inner = road.setup](const shell::AppHandle& app) {
      ::raise(SIGTERM);
      return inner(app);
    };
  }
  launcher::run_launcher(
      road,
      [at] {
        if (at == "context") ::raise(SIGTERM);
        if (std::getenv("HEADLESS_FLORMETA_FAIL_CONTEXT")) {
          throw std::runtime_error("context");
        }
        return testing_support::test_context();
      },
      shell::make_headless_backend);
}
