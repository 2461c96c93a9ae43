/*
 * Unpacks the engine archive with external tools chosen by the lowercased file suffix, then
 * locates the engine executable in the unpacked tree. A zip goes to tar first, with a PowerShell
 * Expand-Archive fallback. A zstd tar tries tar's own --zstd, then a zstd-to-tar shell pipe. Gzip
 * and plain tar archives use tar alone. Each fallback puts both paths in single quotes and escapes
 * embedded quotes the way its own shell expects. The search checks three usual spots, then walks
 * the tree, testing every entry of a folder before descending into its sub-folders.
 */
#include <string>
#include <system_error>
#include <vector>

#include "main/engine.h"
#include "platform/fs.h"
#include "platform/tools.h"

namespace launcher {

namespace {

enum class ArchiveKind { Zip, ZstdTar, GzipTar, PlainTar, Unsupported };

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool ends_with(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The name comes in already lowercased, so "Engine.TAR.GZ" is matched through "engine.tar.gz".
ArchiveKind archive_kind(const std::string& lower_name) {
  if (ends_with(lower_name, ".zip")) return ArchiveKind::Zip;
  if (ends_with(lower_name, ".tar.zst")) return ArchiveKind::ZstdTar;
  if (ends_with(lower_name, ".tzst")) return ArchiveKind::ZstdTar;
  if (ends_with(lower_name, ".tgz")) return ArchiveKind::GzipTar;
  if (ends_with(lower_name, ".tar.gz")) return ArchiveKind::GzipTar;
  if (ends_with(lower_name, ".tar")) return ArchiveKind::PlainTar;
  return ArchiveKind::Unsupported;
}

// Each occurrence of the one character becomes the whole replacement. For example, with from '\''
// and to "''", a'b becomes a''b.
std::string replace_all(const std::string& text, char from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == from) {
      out += to;
    } else {
      out += c;
    }
  }
  return out;
}

platform::ToolCommand tool(std::string program, std::vector<std::string> args) {
  platform::ToolCommand command;
  command.program = std::move(program);
  command.args = std::move(args);
  return command;
}

}  // namespace

platform::Status run_extractor(const platform::ToolCommand& command) {
  platform::ToolCommand run = command;
  run.stdout_mode = platform::Stdio::Null;
  // Standard input is inherited, unlike the two output streams.
  run.stdin_mode = platform::Stdio::Inherit;
  // Standard error is dropped too, so the tool can never block on a full pipe.
  run.stderr_mode = platform::Stdio::Null;
  auto result = platform::run_tool(run);
  if (!result) return platform::make_error("no se pudo extraer: " + result.error());
  // A tool that ran but exited with failure is reported with its exit status text.
  if (!result->status.success()) {
    return platform::make_error("extractor salio con " + result->status.to_string());
  }
  return {};
}

platform::Status extract_engine_archive(const fs::path& archive, const fs::path& destination) {
  const std::string lower_name = ascii_lower(platform::path_text(archive.filename()));
  const std::string a = platform::path_text(archive);
  const std::string d = platform::path_text(destination);

  switch (archive_kind(lower_name)) {
    case ArchiveKind::Unsupported:
      return platform::make_error("formato de archivo no soportado: " + lower_name);

    case ArchiveKind::Zip: {
      // This first tar attempt is run directly, with output inherited, and its failure is not
      // reported; only the PowerShell fallback's error is returned.
      auto first = tool("tar", {"-xf", a, "-C", d});
      first.stdout_mode = platform::Stdio::Inherit;
      first.stderr_mode = platform::Stdio::Inherit;
      auto ran = platform::run_tool(first);
      if (ran && ran->status.success()) return {};
      // Doubling quotes is PowerShell's escape inside single quotes, so a'b is passed as 'a''b'.
      // -Force lets the expansion overwrite existing files.
      const std::string script = "Expand-Archive -LiteralPath '" + replace_all(a, '\'', "''") +
                                 "' -DestinationPath '" + replace_all(d, '\'', "''") + "' -Force";
      return run_extractor(tool("powershell", {"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                               "Bypass", "-Command", script}));
    }

    case ArchiveKind::ZstdTar: {
      // If the Status is a success the extraction is done. In the sh fallback each quote closes
      // the string, adds an escaped quote and reopens it, so a'b becomes 'a'\''b'.
      if (run_extractor(tool("tar", {"--zstd", "-xf", a, "-C", d}))) return {};
      const std::string script = "zstd -dc '" + replace_all(a, '\'', "'\\''") +
                                 "' | tar -xf - -C '" + replace_all(d, '\'', "'\\''") + "'";
      return run_extractor(tool("sh", {"-c", script}));
    }

    case ArchiveKind::GzipTar:
      return run_extractor(tool("tar", {"-xzf", a, "-C", d}));

    case ArchiveKind::PlainTar:
      return run_extractor(tool("tar", {"-xf", a, "-C", d}));
  }
  // Every ArchiveKind value returns inside the switch; this is reached only for a value outside
  // the enum.
  return platform::make_error("formato de archivo no soportado: " + lower_name);
}

bool is_ollama_exe(const fs::path& path) {
  std::error_code ec;
  // is_regular_file follows symbolic links, and any error counts as not a file.
  if (!fs::is_regular_file(path, ec)) return false;
  // A name that is not valid Unicode turns into replacement characters and cannot match.
  const std::string name = platform::path_text(path.filename());
  // Case is ignored, so OLLAMA.EXE also matches.
  return name.size() == 10 && ascii_lower(name) == "ollama.exe";
}

std::optional<fs::path> find_ollama_exe(const fs::path& folder) {
  std::error_code ec;
  const auto st = fs::status(folder, ec);
  // A missing or unreadable folder gives nullopt without scanning.
  if (ec || !fs::exists(st)) return std::nullopt;
  for (const fs::path& candidate :
       {folder / "ollama.exe", folder / "bin" / "ollama.exe", folder / "Ollama" / "ollama.exe"}) {
    if (is_ollama_exe(candidate)) return candidate;
  }
  // With depth 5 the folder itself counts as the first level, so files up to four sub-folders
  // below it, such as folder/a/b/c/d/ollama.exe, are found.
  return find_ollama_exe_recursive(folder, 5);
}

std::optional<fs::path> find_ollama_exe_recursive(const fs::path& folder, int depth) {
  if (depth <= 0) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  // Every entry of this folder is tested before any sub-folder is entered.
  std::vector<fs::path> sub_folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An iteration error ends this folder's listing, but the sub-folders already gathered are
    // still searched.
    if (ec) break;
    const fs::path entry = it->path();
    if (is_ollama_exe(entry)) return entry;
    std::error_code sec;
    auto st = fs::status(entry, sec);
    // status follows links, so a link to a folder is also descended into.
    if (!sec && fs::is_directory(st)) sub_folders.push_back(entry);
  }
  for (const auto& sub : sub_folders) {
    if (auto found = find_ollama_exe_recursive(sub, depth - 1)) return found;
  }
  return std::nullopt;
}

}  // namespace launcher
