#pragma once
// The third program's road: its five managed states, setup, one page command and its run events.
#include "main/launcher.h"

namespace launcher::tolvenia {

Road tolvenia_road();

// BackendState, OllamaState, ShutdownState, BootstrapStarted, AppStatus, in this order.
void register_states(shell::Builder& builder);

}  // namespace launcher::tolvenia
