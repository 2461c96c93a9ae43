#pragma once
// The second program unpacks the engine archive itself, in process, entry by entry.
#include <filesystem>
#include <optional>
#include <string_view>

#include "main/brisvana/status.h"
#include "platform/result.h"

namespace launcher::brisvana {

namespace fs = std::filesystem;

// Unpacks every entry of the zip archive under `destination`, publishing one "extract" status per
// entry through the inputs' application handle. The first error ends it, and what was written
// before stays. No entry name reaches outside `destination`.
platform::Status extract_ollama_zip(const fs::path& archive, const fs::path& destination,
                                    const BootstrapInputs& inputs);

// The path that the search found, or the error that names the folder and the missing ollama.exe.
platform::Result<fs::path> extracted_exe_or_error(std::optional<fs::path> found,
                                                  const fs::path& destination);

// The place of an entry inside the destination, from its stored name: only plain names are kept,
// so drive and network prefixes, the root, "." and ".." fall away. Empty when none is left.
fs::path entry_relative_path(std::string_view stored_name);

}  // namespace launcher::brisvana
