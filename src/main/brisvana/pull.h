#pragma once
// The second program's model pull: skipped when the engine lists the model already.
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace launcher::brisvana {

// True when the model is installed: listed by /api/tags, or pulled to a "success" line.
bool pull_model(const shell::AppHandle& app, uint16_t port, const std::string& model);

// Whether a /api/tags body lists the model by its exact name ("name":"m" or "name": "m").
bool tags_list_model(std::string_view tags_body, const std::string& model);

}  // namespace launcher::brisvana
