/*
 * Runs the Flormeta program through the shared launcher, which never returns.
 */
#include "context/context.h"
#include "main/launcher.h"
#include "shell/backend.h"

int main() {
  launcher::run_launcher(launcher::flormeta_road(), context::build_flormeta_context, shell::make_gtk_backend);
}
