/*
 * Entry point: runs the launcher with this program's road, context builder and GTK backend.
 */
#include "context/context.h"
#include "main/brisvana/road.h"
#include "shell/backend.h"

int main() {
  launcher::run_launcher(launcher::brisvana::brisvana_road(), context::build_brisvana_context,
                         shell::make_gtk_backend);
}
