/*
 * Sets up two local HTTPS servers as a release chain. The publish calls add redirect routes on the
 * code server and serve the archive on the storage server or on hops the caller gives. The
 * redirect handlers build addresses from ports, so the servers must be started before any redirect
 * is followed. start() also joins both authorities into one PEM file and points the launcher's
 * release source at the code server.
 */
#include "support/release_hosts.h"

#include <fstream>
#include <functional>

#include "main/release_check.h"
#include "platform/process.h"

namespace testing_support {

namespace {
const char* kLatestPath = "/ollama/ollama/releases/latest/download/ollama-windows-amd64.zip";

// Where the storage server keeps a release's archive: an opaque path, the file name only in the
// query, as storage hosts do.
std::string storage_path(const std::string& tag) {
  // The tag is hashed so that the path never contains it, and within one run the same tag always
  // gives the same path.
  return "/release-asset/658928958/" + std::to_string(std::hash<std::string>{}(tag));
}
}  // namespace

void ReleaseHosts::publish(const std::string& tag, std::string archive,
                           std::chrono::milliseconds silence) {
  // Addresses are taken when asked: the ports are known only once the servers run.
  code_.routes().Get(kLatestPath, [this, tag](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(tagged_url(tag));
  });
  code_.routes().Get("/ollama/ollama/releases/download/" + tag + "/" + kArchive,
                     [this, tag](const httplib::Request&, httplib::Response& res) {
                       res.set_redirect(storage_url(tag));
                     });
  // A positive silence chooses serve_stall, which sends the headers and then pauses; zero serves
  // the archive at once.
  if (silence.count() > 0) {
    storage_.serve_stall(storage_path(tag), silence, std::move(archive));
  } else {
    storage_.serve_fixed(storage_path(tag), std::move(archive));
  }
}

void ReleaseHosts::publish_untagged(const std::string& tag, std::string archive) {
  code_.routes().Get(kLatestPath, [this, tag](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(storage_url(tag));
  });
  storage_.serve_fixed(storage_path(tag), std::move(archive));
}

void ReleaseHosts::publish_through(std::vector<Hop> hops, std::string archive) {
  // The latest path goes first, so hops A, B make the chain latest → A → B, with B serving the
  // archive and each hop redirecting to the next.
  hops.insert(hops.begin(), Hop{&code_, kLatestPath});
  for (std::size_t i = 0; i + 1 < hops.size(); ++i) {
    hops[i].server->routes().Get(
        hops[i].path, [to = hops[i + 1]](const httplib::Request&, httplib::Response& res) {
          res.set_redirect(to.server->url(to.path));
        });
  }
  hops.back().server->serve_fixed(hops.back().path, std::move(archive));
}

void ReleaseHosts::publish_foreign(LocalWebServer& host, const std::string& repository,
                                   const std::string& tag, std::string archive, std::string list,
                                   LocalWebServer* plain_hop) {
  const std::string release = "/" + repository + "/releases/download/" + tag + "/";
  std::vector<Hop> hops;
  if (plain_hop) hops.push_back({plain_hop, "/hop"});
  hops.push_back({&host, release + kArchive});
  publish_through(std::move(hops), std::move(archive));
  host.serve_fixed(release + "sha256sum.txt", std::move(list));
}

void ReleaseHosts::publish_list(const std::string& tag, std::string list) {
  code_.serve_fixed("/ollama/ollama/releases/download/" + tag + "/sha256sum.txt", std::move(list));
}

void ReleaseHosts::start() {
  code_.start();
  storage_.start();
  // One PEM file holding both authorities lets a single ca_file() trust both servers.
  std::ofstream(ca_file()) << read_text(code_.ca_file()) << read_text(storage_.ca_file());
  launcher::set_engine_release_source(
      launcher::EngineReleaseSource{code_.url(""), code_.url("/site"), ca_file()});
}

std::string ReleaseHosts::latest_url() const {
  return code_.url(kLatestPath);
}

std::string ReleaseHosts::tagged_url(const std::string& tag) const {
  return code_.url("/ollama/ollama/releases/download/" + tag + "/" + kArchive);
}

std::string ReleaseHosts::storage_url(const std::string& tag) const {
  // The path itself carries no file name; the archive's name appears only in the query string.
  return storage_.url(storage_path(tag) +
                      "?sig=x1&response-content-disposition=attachment%3B%20filename%3D" +
                      kArchive);
}

std::vector<std::string> ReleaseHosts::code_paths() const {
  std::vector<std::string> out;
  for (const auto& r : code_.received()) out.push_back(r.path);
  return out;
}

std::string sha256_by_tool(const std::string& bytes) {
  TempDir dir;
  const auto file = dir.path() / "bytes";
  std::ofstream(file, std::ios::binary) << bytes;
  platform::SpawnRequest request;
  request.program = "sha256sum";
  request.args = {file.string()};
  auto out = platform::run_capture(request);
  // Keeps the first 64 characters of the tool's output, which are the hex digest before the file
  // name, or an empty string when run_capture gives nothing.
  return out ? out->out.substr(0, 64) : std::string();
}

}  // namespace testing_support
