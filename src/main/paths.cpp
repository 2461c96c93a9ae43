#include "main/paths.h"

#include <string>

#include "main/app_config.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace launcher {

namespace fs = std::filesystem;

fs::path data_dir() {
  const std::string& name = load_app_config().data_dir_name;
  fs::path base;
  if (auto appdata = platform::env_var("APPDATA")) {
    base = *appdata;
  } else if (auto profile = platform::user_profile_dir()) {
    base = fs::path(*profile) / "AppData" / "Roaming";
  } else {
    base = fs::path(".") / "AppData" / "Roaming";
  }
  // An empty APPDATA leaves the bare name, relative to the current folder.
  return base / name;
}

fs::path engine_dir() {
  return data_dir() / "ollama";
}
fs::path runtime_dir() {
  return engine_dir() / "runtime";
}
fs::path models_dir() {
  return engine_dir() / "models";
}
fs::path owned_pid_path() {
  return engine_dir() / "owned.pid";
}

void log_line(std::string_view message) {
  fs::path logs = data_dir() / "logs";
  platform::create_dirs(logs);
  // One appending write per line, so lines from many threads never interleave.
  std::string line(message);
  line += '\n';
  (void)platform::append_file(logs / "ollama.log", line);
}

}  // namespace launcher
