#pragma once
// The product configuration document (appconfig.json), compiled in and parsed once on first use.
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace launcher {

struct Tier {
  double max_ram_gb = 0;
  std::string model;
  std::vector<std::string> extra_models;
  std::string id;
  std::string label;
};

struct AccessPolicy {
  double block_below_gb = 7.0;
  double warn_below_gb = 13.0;
};

struct AppConfig {
  std::string product_name;
  std::string data_dir_name;
  std::vector<Tier> ollama_tiers;
  std::vector<std::string> extra_models;
  AccessPolicy access;
};

// Reads a document by the reading rules; the error text carries a line and a column.
platform::Result<AppConfig> parse_app_config(std::string_view text);

// Parses the text, or ends the process with "<invalid_message>: <reader's error>".
AppConfig parse_app_config_or_end(std::string_view text, std::string_view invalid_message);

// The compiled-in document, parsed once per process (thread-safe); an invalid document ends the
// process with the product's "appconfig.json invalido" message and the reader's error.
const AppConfig& load_app_config();

}  // namespace launcher
