#pragma once
// The engine's release hosts on loopback, chained the way a real release download goes: the
// latest release's download path on the code-hosting server redirects to the tagged download
// path, which redirects to an address on a storage server that does not carry the tag. Both speak
// HTTPS; ca_file() trusts both. start() points the launcher's release source at them.
#include <chrono>
#include <string>
#include <vector>

#include "support/https_server.h"
#include "support/temp_dir.h"

namespace testing_support {

class ReleaseHosts {
 public:
  static constexpr const char* kArchive = "ollama-windows-amd64.zip";

  // Routes the archive of release `tag` through the chain; the storage server sends its headers,
  // then waits `silence` before the bytes.
  void publish(const std::string& tag, std::string archive,
               std::chrono::milliseconds silence = std::chrono::milliseconds(0));
  // The same, but the latest path leads straight to storage: no address names the release.
  void publish_untagged(const std::string& tag, std::string archive);
  // An address on one of the servers, taken once the servers run.
  struct Hop {
    LocalWebServer* server;
    std::string path;
  };
  // The latest path leads through `hops`, in order, to the archive, which the last hop serves.
  void publish_through(std::vector<Hop> hops, std::string archive);
  // A release that is not the engine's own: the latest path leads (through `plain_hop`'s "/hop"
  // first, when given) to release `tag` of `repository` ("owner/repo") on `host`, which serves the
  // archive there and a checksum list `list` beside it.
  void publish_foreign(LocalWebServer& host, const std::string& repository, const std::string& tag,
                       std::string archive, std::string list, LocalWebServer* plain_hop = nullptr);
  // The checksum list of release `tag` on the code-hosting server.
  void publish_list(const std::string& tag, std::string list);
  // Starts both servers and makes them the launcher's release source.
  void start();

  LocalWebServer& code() { return code_; }
  LocalWebServer& storage() { return storage_; }
  std::string latest_url() const;
  std::string tagged_url(const std::string& tag) const;
  std::string storage_url(const std::string& tag) const;
  std::string ca_file() const { return (dir_.path() / "both.pem").string(); }
  // Paths the code-hosting server was asked for, in order.
  std::vector<std::string> code_paths() const;

 private:
  TempDir dir_;
  LocalWebServer code_;
  LocalWebServer storage_;
};

// The lower-case hex SHA-256 of the bytes, as the system's sha256sum prints it.
std::string sha256_by_tool(const std::string& bytes);

}  // namespace testing_support
