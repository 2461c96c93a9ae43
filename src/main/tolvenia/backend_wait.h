#pragma once
// Waiting for the backend's health answer and publishing its user interface address.
#include <cstdint>

#include "shell/app.h"

namespace launcher::tolvenia {

// True on the first GET /api/health answered with 200; a 500 ms pause after every failed try.
bool wait_backend_health(uint16_t port, uint32_t tries);
// Sets backend_url ".../ui/" and can_continue (only can_continue false on a blocked machine);
// "ready" with "Servicios listos." when the engine step is already done.
void mark_backend_ready(const shell::AppHandle& app, uint16_t port);
void backend_health_thread(shell::AppHandle app, uint16_t port);

}  // namespace launcher::tolvenia
