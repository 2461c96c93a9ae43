#pragma once
// Hardware tier, memory gate and profile files.
#include <string>
#include <vector>

#include "main/app_config.h"

namespace launcher {

double total_ram_gb();
// Picks the tier by installed memory; writes the "perfil" log line.
Tier choose_tier();
// The same over a given list of tiers (the compiled configuration's, for choose_tier()).
Tier choose_tier(const std::vector<Tier>& tiers);
// "ok", "warn" or "block".
std::string ram_gate(double ram_gb);
// The same with given thresholds (the compiled configuration's, for ram_gate(double)).
std::string ram_gate(double ram_gb, const AccessPolicy& access);
// Writes active_model.txt and active_profile.json in the engine folder.
void write_active_profile(const Tier& tier);
// The same with the given text in active_model.txt.
void write_profile_files(const Tier& tier, const std::string& active_model_text);

// The bracketed, quoted list form of the log lines: ["a", "b"], [] when empty.
std::string quoted_list(const std::vector<std::string>& names);
// "Este equipo no cumple el mínimo. Se midieron {:.1} GB de RAM y se necesitan al menos 8 GB."
std::string blocked_message(double ram_gb);

}  // namespace launcher
