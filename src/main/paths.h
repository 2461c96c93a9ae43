#pragma once
// The data folder, its sub-folders and the launcher log. Each folder is computed anew at every
// call.
#include <filesystem>
#include <string_view>

namespace launcher {

std::filesystem::path data_dir();
std::filesystem::path engine_dir();      // data_dir / "ollama"
std::filesystem::path runtime_dir();     // engine_dir / "runtime"
std::filesystem::path models_dir();      // engine_dir / "models"
std::filesystem::path owned_pid_path();  // engine_dir / "owned.pid"

// Appends the message and a line feed to logs/ollama.log in the data folder; never fails.
void log_line(std::string_view message);

}  // namespace launcher
