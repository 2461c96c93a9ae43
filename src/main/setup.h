#pragma once
// The setup hook and the sidecar's output task.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "shell/app.h"

namespace launcher {

platform::Status setup(const shell::AppHandle& app);

// Pieces of setup that each program's setup composes in its own order.
using SidecarEnv = std::vector<std::pair<std::string, std::string>>;
// Starts a detached worker thread; a failed start ends the process.
void start_worker(std::function<void()> body);
// Chooses the backend port, registers it (a registered one is kept), logs it; the registered port.
uint16_t register_backend_port(const shell::AppHandle& app);
// Whether the backend slot holds a child already.
bool backend_sidecar_held(const shell::AppHandle& app);
// Prepares and spawns the backend with its environment and keeps the child; a missing sidecar or
// a failed spawn publishes a warning. False when shutdown had begun and the new child was stopped
// at once (then no worker thread may start).
bool start_backend_sidecar(const shell::AppHandle& app, uint16_t port, const SidecarEnv& env);
// Publishes the refused-machine status with the message.
void publish_blocked(const shell::AppHandle& app, const std::string& message);
// The first of 7860 to 7863 that can be bound on 127.0.0.1, else one the system assigns, else
// 7860.
uint16_t choose_backend_port();
void sidecar_event_loop(shell::SidecarReceiver events, shell::AppHandle app, uint16_t port);

// The variable by which the backend learns that the launcher started it.
inline constexpr const char* kLauncherFlagVar = "QUIMBREL_DESKTOP";

}  // namespace launcher
