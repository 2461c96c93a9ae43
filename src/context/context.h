#pragma once
// The shell context of each program: window, package, bundle, security, capability, embedded
// assets and default icon. Each builder lives in its product's library
// (quimbrel_context_<product>); a program links only its own. The builders take no input and
// cannot fail; call once, on the context thread, and hand the result to the shell.
#include "shell/context.h"

namespace context {

shell::Context build_flormeta_context();
shell::Context build_brisvana_context();
shell::Context build_tolvenia_context();

}  // namespace context
