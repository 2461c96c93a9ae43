#pragma once
// File helpers. Paths are std::filesystem paths joined with the platform's separator.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

namespace fs = std::filesystem;

// Replaces the whole file (creating it): written to a temporary file in the same folder, named
// `<file name>.<pid>-<n>.tmp`, then swapped in, so a reader sees the old content or the new one,
// never a mix. The first write of a file in a process removes the temporary files of it that
// ended processes left. Fails without writing once end_file_writes was called.
Status write_file(const fs::path& path, std::string_view bytes);
// For the end of the process: refuses whole-file writes from now on and waits for those under
// way, so that ending leaves no temporary file behind.
void end_file_writes();
// Opens for appending (creating the file) and writes the bytes in one write.
Status append_file(const fs::path& path, std::string_view bytes);
Result<std::string> read_file(const fs::path& path);
// Creates the folder and all missing parents; true when it exists afterwards.
bool create_dirs(const fs::path& path);
// Path text with any unrepresentable character replaced.
std::string path_text(const fs::path& path);
// The path of this process's own executable.
Result<fs::path> current_exe();
// The system's description of an errno value, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace platform
