#pragma once
// The second program's shutdown: its own engine stop on the chosen engine port.
#include <cstdint>
#include <optional>
#include <string>

#include "main/states.h"
#include "shell/app.h"

namespace launcher::brisvana {

// As the shared shutdown, the engine stopped by kill_ollama_child on OllamaPort (no port when
// that was never registered).
void shutdown_app(const shell::AppHandle& app, const std::string& reason);

// Stops an engine child that this program started and waits for it and its port; the caller has
// listed its stop already. Removing that record deletes owned.pid.
void kill_ollama_child(const shell::AppHandle& app, OllamaChild engine,
                       std::optional<uint16_t> port);

// The record of an engine stop.
PendingStop engine_stop_record(uint32_t pid, std::optional<uint16_t> port);

}  // namespace launcher::brisvana
