/*
 * Runs the shared launcher with this program's road, context builder and GTK backend.
 */
#include "context/context.h"
#include "main/launcher.h"
#include "main/tolvenia/road.h"
#include "shell/backend.h"

int main() {
  launcher::run_launcher(launcher::tolvenia::tolvenia_road(), context::build_tolvenia_context,
                         shell::make_gtk_backend);
}
