#pragma once
// The setup hook and the sidecar's output task.
#include <cstdint>

#include "shell/app.h"

namespace launcher {

platform::Status setup(const shell::AppHandle& app);
// The first of 7860 to 7863 that can be bound on 127.0.0.1, else one the system assigns, else
// 7860.
uint16_t choose_backend_port();
void sidecar_event_loop(shell::SidecarReceiver events, shell::AppHandle app, uint16_t port);

// The variable by which the backend learns that the launcher started it.
inline constexpr const char* kLauncherFlagVar = "QUIMBREL_DESKTOP";

}  // namespace launcher
