#pragma once
// The second program's AI engine bootstrap: the memory gate again, then an engine on the port
// setup chose (one already answering, a portable copy under the engine folder, or a download
// unpacked in process), started and recorded, the tier's models pulled, and the status finished.
// Every failure ends with ollamaDone false.
#include <cstdint>

#include "main/brisvana/status.h"
#include "main/tier.h"
#include "shell/app.h"

namespace launcher::brisvana {

// Thread body. Reads ShutdownState at entry, before the start, before the pulls and before each
// extra model, and ends silently when it is set.
void ollama_bootstrap(BootstrapInputs inputs);

// ollamaDone set, then "ready" or "loading-ui".
void finish_ollama_bootstrap(const shell::AppHandle& app, uint16_t backend_port);
// "warning" with ollamaDone false and the published message carried in backendError.
void fail_ollama_bootstrap(const shell::AppHandle& app, uint16_t backend_port);

// The profile files, active_model.txt holding the model name alone.
void write_active_profile(const Tier& tier);

}  // namespace launcher::brisvana
