#pragma once
// The three products' appconfig.json texts, embedded at build time from src/main/appconfig_*.json.
#include <string_view>

namespace launcher {

std::string_view appconfig_flormeta_json();
std::string_view appconfig_brisvana_json();
std::string_view appconfig_tolvenia_json();

}  // namespace launcher
