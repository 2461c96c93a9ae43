#pragma once
// What differs between the three programs in shared launcher code: each deliverable links one
// product file that defines product().
#include <string_view>

namespace launcher {

struct Product {
  std::string_view name;             // "Flormeta"
  std::string_view app_config_json;  // the compiled-in appconfig.json
  std::string_view low_ram_env;      // "FLORMETA_ALLOW_LOW_RAM"
  std::string_view invalid_config;   // "appconfig.json invalido"
};

const Product& product();

}  // namespace launcher
