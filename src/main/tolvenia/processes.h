#pragma once
// Process checks and stops through the system tools (tasklist, netstat, taskkill), and the
// shutdown that uses them.
#include <cstdint>
#include <filesystem>

#include "shell/app.h"

namespace launcher::tolvenia {

// Stops the sidecar and the engine this program owns, once per process; later calls return at
// once.
void shutdown_services(const shell::AppHandle& app);
// Stops the engine this program owns, if any, and deletes owned.pid.
void stop_engine(const shell::AppHandle& app);

// taskkill /PID n /T /F; nothing for 0.
void taskkill_tree(uint32_t pid);
// Stops the process tree of every process that listens on the port.
void kill_port_owners(uint16_t port);
// Whether tasklist still lists the process.
bool pid_alive(uint32_t pid);
// Alive, and tasklist names it as an engine process.
bool pid_is_ollama(uint32_t pid);
// Up to 25 checks 100 ms apart; a warning line when it outlives them.
void wait_pid_exit(uint32_t pid);
// Deletes owned.pid in the engine folder of the data folder; every error ignored.
void remove_owned_pid(const std::filesystem::path& data);

}  // namespace launcher::tolvenia
