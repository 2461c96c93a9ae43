#pragma once
// The second program's engine below the bootstrap: the search for a portable copy under the
// engine folder, its start on the chosen port, its record in OllamaState and owned.pid, and the
// wait for its API.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "main/brisvana/status.h"
#include "platform/process.h"
#include "platform/result.h"

namespace launcher::brisvana {

namespace fs = std::filesystem;

// ollama.exe in the engine folder of the data folder or up to three levels below it; nothing when
// the engine folder is not a folder.
std::optional<fs::path> find_ollama_exe(const fs::path& data_folder);
// Depth first in listing order; in each folder the folder's own ollama.exe is tested before its
// entries are listed. Names match byte for byte.
std::optional<fs::path> find_ollama_exe_recursive(const fs::path& folder, int depth);

// Up to 60 probes of the API, 500 ms apart.
bool wait_ollama_api(uint16_t port);

// `ollama.exe serve` in its own folder with OLLAMA_HOST on the port and OLLAMA_MODELS; no log.
platform::Result<platform::Child> start_ollama_serve(const fs::path& exe, uint16_t port,
                                                     const fs::path& models);

// Records the child in OllamaState and its digits in owned.pid. False when shutdown had begun:
// the child has then been stopped.
bool register_ollama_child(const BootstrapInputs& inputs, platform::Child child, uint16_t port);

}  // namespace launcher::brisvana
