// The first program on the headless shell, for tests that need a whole process (exit signals,
// context failure). The sidecar is looked for beside this executable.
#include <cstdlib>
#include <stdexcept>

#include "main/launcher.h"
#include "shell/headless.h"
#include "support/launcher_harness.h"

int main() {
  launcher::run_launcher(
      launcher::flormeta_road(),
      [] {
        if (std::getenv("HEADLESS_FLORMETA_FAIL_CONTEXT")) {
          throw std::runtime_error("context");
        }
        return testing_support::test_context();
      },
      shell::make_headless_backend);
}
