#include "main/brisvana/engine_extract.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <variant>

#include "platform/fs.h"
#include "platform/zip_reader.h"

namespace launcher::brisvana {

namespace {

constexpr std::size_t kWriteBuffer = 128 * 1024;

// Splits off the text up to the next "\" (or the end), and what follows that separator.
std::string_view take_component(std::string_view& rest) {
  const auto sep = rest.find('\\');
  std::string_view head = rest.substr(0, sep);
  rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
  return head;
}

bool starts_with_drive(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' &&
         ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

// Drops a Windows path prefix: "C:", "\\server\share", "\\?\...", "\\?\UNC\server\share",
// "\\?\C:" and "\\.\device". What stays may still begin with the root.
std::string_view without_prefix(std::string_view s) {
  if (s.substr(0, 4) == "\\\\?\\") {
    std::string_view rest = s.substr(4);
    if (rest.substr(0, 4) == "UNC\\") {
      rest = rest.substr(4);
      take_component(rest);  // server
      take_component(rest);  // share
      return rest;
    }
    if (starts_with_drive(rest) && (rest.size() == 2 || rest[2] == '\\')) return rest.substr(2);
    take_component(rest);
    return rest;
  }
  if (s.substr(0, 4) == "\\\\.\\") {
    std::string_view rest = s.substr(4);
    take_component(rest);  // device
    return rest;
  }
  if (s.substr(0, 2) == "\\\\") {
    std::string_view rest = s.substr(2);
    take_component(rest);  // server
    take_component(rest);  // share
    return rest;
  }
  if (starts_with_drive(s)) return s.substr(2);
  return s;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Creates (or truncates) the output file and copies the entry's data into it.
// `write_buffer` (kWriteBuffer bytes) gathers the pieces for the file; it outlives the file.
platform::Status write_entry(platform::ZipReader& reader, const fs::path& out, bool executable,
                             char* write_buffer) {
  std::error_code ec;
  fs::create_directories(out.parent_path(), ec);
  if (ec) return platform::make_error(platform::os_error_text(ec.value()));

  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(out.c_str(), "wb"));
  if (!file) return platform::make_error(platform::os_error_text(errno));
  // The 8 KiB pieces reach the disk in writes of 128 KiB: a write per piece made the whole
  // extraction a fifth slower than bsdtar.
  std::setvbuf(file.get(), write_buffer, _IOFBF, kWriteBuffer);
  auto copied = reader.read_data([&](std::string_view piece) -> platform::Status {
    if (std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size()) {
      return platform::make_error(platform::os_error_text(errno));
    }
    return {};
  });
  if (!copied) return copied;
  if (std::fclose(file.release()) != 0) return platform::make_error(platform::os_error_text(errno));

  // An unpacked engine must stay runnable here; no other permission of the archive is applied.
  if (executable) {
    fs::permissions(out, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
    if (ec) return platform::make_error(platform::os_error_text(ec.value()));
  }
  return {};
}

bool names_folder(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

}  // namespace

fs::path entry_relative_path(std::string_view stored_name) {
  std::string name(stored_name.substr(0, stored_name.find('\0')));
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = without_prefix(name);
  fs::path relative;
  while (!rest.empty()) {
    std::string_view part = take_component(rest);
    if (part.empty() || part == "." || part == "..") continue;
    relative /= fs::path(std::string(part));
  }
  return relative;
}

platform::Status extract_ollama_zip(const fs::path& archive, const fs::path& destination,
                                    const BootstrapInputs& inputs) {
  auto opened = platform::ZipReader::open(archive);
  if (auto* failed = std::get_if<platform::ZipReader::OpenError>(&opened)) {
    if (failed->where == platform::ZipReader::OpenFailure::File) {
      return platform::make_error(failed->text);
    }
    return platform::make_error("zip: " + failed->text);
  }
  auto& reader = std::get<platform::ZipReader>(opened);

  const std::size_t n = reader.count();
  auto write_buffer = std::make_unique<char[]>(kWriteBuffer);
  for (std::size_t i = 0; i < n; ++i) {
    auto entry = reader.open_entry(i);
    if (!entry) return platform::make_error(entry.error());
    const fs::path out = destination / entry_relative_path(entry->name);

    if (names_folder(entry->name)) {
      std::error_code ec;
      fs::create_directories(out, ec);
      if (ec) return platform::make_error(platform::os_error_text(ec.value()));
    } else if (auto written = write_entry(reader, out, entry->executable, write_buffer.get());
               !written) {
      return written;
    }

    const auto percent = static_cast<int32_t>((i + 1) * 100 / n);
    set_status(inputs.app, "extract", percent,
               "Extrayendo Ollama — " + std::to_string(percent) + "%");
  }
  return {};
}

platform::Result<fs::path> extracted_exe_or_error(std::optional<fs::path> found,
                                                  const fs::path& destination) {
  if (found) return std::move(*found);
  return platform::make_error("El archivo se extrajo en " + platform::path_text(destination) +
                              " pero no aparece ollama.exe");
}

}  // namespace launcher::brisvana
