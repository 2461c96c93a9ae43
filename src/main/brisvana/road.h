#pragma once
// The second program's road: the shared states with its own setup, commands and run events.
#include "main/launcher.h"

namespace launcher::brisvana {

Road brisvana_road();

}  // namespace launcher::brisvana
