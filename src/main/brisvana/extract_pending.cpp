// Stand-in until the in-process zip extraction is merged; removed at that merge.
#include <filesystem>
#include <optional>

#include "main/brisvana/status.h"
#include "platform/fs.h"
#include "platform/result.h"

namespace launcher::brisvana {

namespace fs = std::filesystem;

// Fails every call with the same zip error, without looking at the archive or the destination.
platform::Status extract_ollama_zip(const fs::path&, const fs::path&, const BootstrapInputs&) {
  return platform::make_error("zip: lector de archivos aun no disponible");
}

// An empty optional yields an error that names the destination folder and the missing ollama.exe.
platform::Result<fs::path> extracted_exe_or_error(std::optional<fs::path> exe,
                                                  const fs::path& destination) {
  if (exe) return *exe;
  return platform::make_error("El archivo se extrajo en " + platform::path_text(destination) +
                              " pero no aparece ollama.exe");
}

}  // namespace launcher::brisvana
