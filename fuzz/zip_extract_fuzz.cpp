// Engine archives unpacked in process: the input is the archive file. Whatever it holds, nothing
// may be written outside the destination: after each run the folders around the destination (up
// to four levels above it) hold nothing but the archive and the way down to the destination,
// and nothing anywhere is a link, which the extraction never makes.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "main/brisvana/engine_extract.h"
#include "support/fuzz_app.h"

namespace fs = std::filesystem;

namespace {

struct Place {
  fs::path root;
  fs::path archive;
  fs::path dest;
};

const Place& place() {
  static const Place p = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quimbrel-zip-fuzz-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) fuzzing::finding("setup", "no temporary folder");
    Place made;
    made.root = folder;
    made.archive = made.root / "ollama-windows-amd64.zip";
    made.dest = made.root / "a" / "b" / "c" / "ollama";
    return made;
  }();
  return p;
}

bool on_the_way_down(const Place& p, const fs::path& path) {
  return path == p.root / "a" || path == p.root / "a" / "b" || path == p.root / "a" / "b" / "c";
}

void check_nothing_outside(const Place& p) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(p.root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (it->is_symlink(ec)) fuzzing::finding("a link was made", path.string());
    if (path == p.archive || on_the_way_down(p, path)) continue;
    const fs::path inside = path.lexically_relative(p.dest);
    if (inside.empty() || *inside.begin() == "..") {
      fuzzing::finding("written outside the destination", path.string());
    }
  }
  if (ec) fuzzing::finding("the folder cannot be walked", ec.message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& app = fuzzing::status_checking_app();
  const Place& p = place();
  {
    std::ofstream out(p.archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // The bootstrap makes the engine folder before it unpacks.
  fs::create_directories(p.dest);
  const launcher::brisvana::BootstrapInputs inputs{app, 11434, 7860, false};
  (void)launcher::brisvana::extract_ollama_zip(p.archive, p.dest, inputs);
  check_nothing_outside(p);

  std::error_code ec;
  fs::remove_all(p.root / "a", ec);
  fuzzing::clear_log();
  return 0;
}
