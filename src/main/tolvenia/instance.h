#pragma once
// Whether another live process of this program holds the data folder.
#include <filesystem>

#include "shell/app.h"

namespace launcher::tolvenia {

// Takes the lock on "instance.lock" in the data folder and keeps it for the rest of the process
// (a managed state of its own); true when another live instance holds it. A lock that cannot be
// created at all counts as none held: a lone run must keep its engine reuse.
bool another_instance_holds(const shell::AppHandle& app, const std::filesystem::path& data);

}  // namespace launcher::tolvenia
