// The third program on the headless shell, for tests that run it as a whole process (a launcher
// killed and started again). The sidecar is looked for beside this executable.
#include "main/launcher.h"
#include "main/tolvenia/road.h"
#include "shell/headless.h"
#include "support/launcher_harness.h"

int main() {
  launcher::run_launcher(launcher::tolvenia::tolvenia_road(), testing_support::test_context,
                         shell::make_headless_backend);
}
