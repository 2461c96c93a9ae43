/*
 * Chooses the engine tier from the installed memory, grades that memory as ok, warn or block, and
 * writes the chosen tier into the engine folder as the active model text and a JSON profile.
 * Without arguments, choose_tier and ram_gate read the compiled configuration. write_profile_files
 * measures and grades memory again, so the profile's access and ramGb are taken when it is
 * written.
 */
#include "main/tier.h"

#include <cmath>
#include <string>
#include <string_view>

#include "main/paths.h"
#include "main/product.h"
#include "main/text_forms.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/memory.h"

namespace launcher {

namespace {

// Used only when the configuration lists no tiers; its id and label are already set, so
// choose_tier fills in neither.
Tier built_in_tier() {
  Tier t;
  t.max_ram_gb = 0;
  t.model = "llama3.2:3b";
  t.id = "estandar";
  t.label = "Estándar";
  return t;
}

// True for 1, on, yes or true after trimming and ASCII lower-casing, so " TRUE " allows; an unset
// variable or any other word does not.
bool allows_low_ram(std::string_view variable) {
  auto value = platform::env_var(variable);
  if (!value) return false;
  std::string word(trim_white_space(*value));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

// Keys come in alphabetical order with two-space indentation; an empty list prints as [] on the
// same line, and a NaN or infinite measure prints ramGb as null.
std::string profile_json(const Tier& tier, const std::string& access, double ram_gb) {
  std::string out = "{\n  \"access\": ";
  append_json_string(out, access);
  out += ",\n  \"extraModels\": ";
  if (tier.extra_models.empty()) {
    out += "[]";
  } else {
    out += "[";
    for (std::size_t i = 0; i < tier.extra_models.size(); ++i) {
      out += i == 0 ? "\n    " : ",\n    ";
      append_json_string(out, tier.extra_models[i]);
    }
    out += "\n  ]";
  }
  out += ",\n  \"id\": ";
  append_json_string(out, tier.id);
  out += ",\n  \"label\": ";
  append_json_string(out, tier.label);
  out += ",\n  \"model\": ";
  append_json_string(out, tier.model);
  out += ",\n  \"ramGb\": ";
  out += std::isfinite(ram_gb) ? shortest_double(ram_gb) : "null";
  out += "\n}";
  return out;
}

}  // namespace

double total_ram_gb() {
  return platform::installed_memory_gib();
}

Tier choose_tier() {
  return choose_tier(load_app_config().ollama_tiers);
}

// The first tier in list order whose bound exceeds the measure wins: with bounds 8, 16 and 0, 12
// GB picks the second and 20 GB falls to the last.
Tier choose_tier(const std::vector<Tier>& tiers) {
  const double ram = total_ram_gb();
  Tier chosen;
  bool matched = false;
  for (const Tier& t : tiers) {
    // A bound of 0 or less (or not a number) never matches; it only serves as the last tier.
    if (t.max_ram_gb > 0 && t.max_ram_gb > ram) {
      chosen = t;
      matched = true;
      break;
    }
  }
  if (!matched) chosen = tiers.empty() ? built_in_tier() : tiers.back();
  // Empty id and label become "auto" and the model name, so neither is blank in the log line or
  // the profile.
  if (chosen.id.empty()) chosen.id = "auto";
  if (chosen.label.empty()) chosen.label = chosen.model;
  log_line("perfil " + chosen.label + " (" + one_decimal(ram) + " GB RAM) modelo=" + chosen.model +
           " extras=" + quoted_list(chosen.extra_models));
  return chosen;
}

std::string ram_gate(double ram_gb) {
  return ram_gate(ram_gb, load_app_config().access);
}

std::string ram_gate(double ram_gb, const AccessPolicy& access) {
  if (allows_low_ram("QUIMBREL_ALLOW_LOW_RAM") || allows_low_ram(product().low_ram_env)) {
    return "ok";
  }
  // A failed measure never blocks.
  if (ram_gb <= 0) return "ok";
  // Configured thresholds of zero or less fall back to 7 and 13 GB; a NaN measure fails every
  // comparison and ends in "ok".
  const double block = access.block_below_gb > 0 ? access.block_below_gb : 7.0;
  if (ram_gb < block) return "block";
  const double warn = access.warn_below_gb > 0 ? access.warn_below_gb : 13.0;
  if (ram_gb < warn) return "warn";
  return "ok";
}

void write_active_profile(const Tier& tier) {
  write_profile_files(tier, tier.model + "\n");
}

void write_profile_files(const Tier& tier, const std::string& active_model_text) {
  const auto dir = engine_dir();
  platform::create_dirs(dir);
  (void)platform::write_file(dir / "active_model.txt", active_model_text);
  const double ram = total_ram_gb();
  (void)platform::write_file(dir / "active_profile.json", profile_json(tier, ram_gate(ram), ram));
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted_text(names[i]);
  }
  out += "]";
  return out;
}

std::string blocked_message(double ram_gb) {
  return "Este equipo no cumple el mínimo. Se midieron " + one_decimal(ram_gb) +
         " GB de RAM y se necesitan al menos 8 GB.";
}

}  // namespace launcher
