/*
 * Bundles the shared state registration with this program's setup, command dispatch and run-event
 * handler.
 */
#include "main/brisvana/road.h"

#include "main/brisvana/commands.h"
#include "main/brisvana/setup.h"

namespace launcher::brisvana {

Road brisvana_road() {
  return Road{launcher::register_states, setup, dispatch_command, on_run_event};
}

}  // namespace launcher::brisvana
