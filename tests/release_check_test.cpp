// Confirming a downloaded engine archive against the checksum list of the release its download
// came from, named by the redirect chain. Real HTTPS on loopback: a code-hosting server and a
// storage server chained as real release downloads are.
#include "main/release_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/bounds.h"
#include "support/release_hosts.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using testing_support::LocalWebServer;
using testing_support::ReleaseHosts;
using testing_support::sha256_by_tool;
using namespace std::chrono_literals;

namespace {

// This is the archive name that the checksum list is searched for, and the one every download path
// ends in.
constexpr const char* kName = "ollama-windows-amd64.zip";
// The content is arbitrary; only its digest matters.
const std::string kArchive = "PK archive bytes of release v0.9.1";

// Builds a two-line list. The first line is a filler entry of 64 zeros for another file, the
// second gives the digest for the archive, and both names carry "./".
std::string list_with(const std::string& digest) {
  return std::string(64, '0') + "  ./OllamaSetup.exe\n" + digest + "  ./" + kName + "\n";
}

class ReleaseCheck : public ::testing::Test {
 protected:
  // Writes the bytes to the same path in the fixture's temp folder each time, replacing any
  // earlier file, and returns that path.
  fs::path archive(const std::string& bytes = kArchive) {
    const fs::path path = dir_.path() / kName;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  testing_support::TempDir dir_;
  ReleaseHosts hosts_;
};

TEST_F(ReleaseCheck, OwnRequestFollowsTheChainAndStopsAtTheHeaders) {
  // The storage server holds the body back longer than a test may run: waiting for it would hang.
  hosts_.publish("v0.9.1", kArchive, 10min);
  hosts_.publish_list("v0.9.1", list_with(sha256_by_tool(kArchive)));
  hosts_.start();

  const auto result = [&] {
    // If the guard fires, its action stops both servers, so a request stuck on the held-back body
    // ends instead of hanging.
    testing_support::Watchdog guard("the release check to end at the headers", [&] {
      hosts_.code().stop();
      hosts_.storage().stop();
    });
    return launcher::verify_release_archive(archive(), hosts_.latest_url(), kName);
  }();

  ASSERT_TRUE(result.ok()) << result.error();
  // The code host sees the latest path, then the tagged path it led to, then the list beside the
  // tagged path. The storage hop is not part of this list.
  EXPECT_EQ(
      hosts_.code_paths(),
      (std::vector<std::string>{"/ollama/ollama/releases/latest/download/ollama-windows-amd64.zip",
                                "/ollama/ollama/releases/download/v0.9.1/ollama-windows-amd64.zip",
                                "/ollama/ollama/releases/download/v0.9.1/sha256sum.txt"}));
}

TEST_F(ReleaseCheck, RecordedHopsAreTakenWithoutAskingAgain) {
  hosts_.publish_list("v0.9.1", list_with(sha256_by_tool(kArchive)));
  hosts_.start();

  // The recorded hops are the tagged code URL and the storage URL, so only the checksum list has
  // to be fetched.
  const auto result = launcher::verify_release_archive(
      archive(), hosts_.latest_url(), kName,
      std::vector<std::string>{hosts_.tagged_url("v0.9.1"), hosts_.storage_url("v0.9.1")});

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(hosts_.code_paths(),
            std::vector<std::string>{"/ollama/ollama/releases/download/v0.9.1/sha256sum.txt"});
  // Storage receives nothing: the archive is already local and the recorded hops are taken as
  // given.
  EXPECT_TRUE(hosts_.storage().received().empty());
}

TEST_F(ReleaseCheck, WhatCannotBeConfirmedIsAnError) {
  struct Case {
    std::string name;
    std::function<void(ReleaseHosts&)> routes;
    std::string archive;
    // The hops given, from the hosts once they run; none: our own request finds them.
    std::function<std::optional<std::vector<std::string>>(const ReleaseHosts&)> hops;
    std::string error_prefix;
  };
  // own gives no hops, so verify_release_archive makes its own request to find the chain.
  const auto own = [](const ReleaseHosts&) { return std::optional<std::vector<std::string>>(); };
  const std::string good_list = list_with(sha256_by_tool(kArchive));
  const std::vector<Case> cases{
      {"the latest path answers 404", [](ReleaseHosts&) {}, kArchive, own,
       "no se pudo confirmar la version de Ollama: "},
      {"the chain goes straight to storage",
       [&](ReleaseHosts& h) { h.publish_list("v0.9.1", good_list); }, kArchive,
       [](const ReleaseHosts& h) {
         // The only hop is storage, with no tagged path before it, so no release is named.
         return std::optional<std::vector<std::string>>({h.storage_url("v0.9.1")});
       },
       "no se pudo confirmar la version de Ollama: "},
      {"the tagged hop names another file",
       [&](ReleaseHosts& h) { h.publish_list("v0.9.1", good_list); }, kArchive,
       [](const ReleaseHosts& h) {
         std::string other = h.tagged_url("v0.9.1");
         // Swapping "amd64" for "arm64" makes the tagged hop name a file other than kName.
         other.replace(other.find("amd64"), 5, "arm64");
         return std::optional<std::vector<std::string>>({other});
       },
       "no se pudo confirmar la version de Ollama: "},
      {"no checksum list", [](ReleaseHosts& h) { h.publish("v0.9.1", kArchive); }, kArchive, own,
       "no se pudo obtener la lista de sumas de Ollama v0.9.1: "},
      {"the list breaks midway",
       [](ReleaseHosts& h) {
         h.publish("v0.9.1", kArchive);
         h.code().serve_cut("/ollama/ollama/releases/download/v0.9.1/sha256sum.txt", 500, 100);
       },
       kArchive, own, "no se pudo obtener la lista de sumas de Ollama v0.9.1: "},
      {"no entry for the archive",
       [](ReleaseHosts& h) {
         h.publish("v0.9.1", kArchive);
         // The list holds only the filler entry, so no line names the archive.
         h.publish_list("v0.9.1", std::string(64, 'b') + "  ./OllamaSetup.exe\n");
       },
       kArchive, own, "la lista de sumas de Ollama v0.9.1 no incluye ollama-windows-amd64.zip"},
      {"another digest",
       [&](ReleaseHosts& h) {
         h.publish("v0.9.1", kArchive);
         h.publish_list("v0.9.1", good_list);
       },
       "PK bytes that were tampered with", own,
       "suma SHA-256 distinta para ollama-windows-amd64.zip (Ollama v0.9.1): esperada " +
           sha256_by_tool(kArchive) + ", obtenida " +
           sha256_by_tool("PK bytes that were tampered with")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseHosts hosts;
    c.routes(hosts);
    hosts.start();

    // Each case gets fresh hosts, but all cases share the fixture's archive path, which archive()
    // rewrites with the case's bytes.
    const auto result = launcher::verify_release_archive(archive(c.archive), hosts.latest_url(),
                                                         kName, c.hops(hosts));

    ASSERT_FALSE(result.ok());
    // rfind with position 0 returns 0 only when the error begins with the prefix; the text after
    // the prefix varies.
    EXPECT_EQ(result.error().rfind(c.error_prefix, 0), 0u) << result.error();
  }
}

// Only a hop to the engine's own release download on the code host names the release: whoever
// serves a tagged path elsewhere would vouch for its own archive with its own list.
TEST_F(ReleaseCheck, OnlyTheEnginesOwnReleaseOnTheCodeHostNamesIt) {
  using Hop = ReleaseHosts::Hop;
  const std::string good_list = list_with(sha256_by_tool(kArchive));
  struct Case {
    std::string name;
    std::function<void(ReleaseHosts&, LocalWebServer& plain)> routes;
    // The error expected, from the hosts once they run; empty: the archive is confirmed.
    std::function<std::string(const ReleaseHosts&)> error;
  };
  // This is the error for a chain that never passes through the release's own tagged path on the
  // code host.
  const auto unnamed = [](const ReleaseHosts& h) {
    return "no se pudo confirmar la version de Ollama: " + h.latest_url() +
           " no lleva a una version publicada de " + kName;
  };
  // This is the error for any http hop: libcurl refuses that protocol, so the check stops before
  // the chain is read.
  const auto plain_refused = [](const ReleaseHosts& h) {
    return "no se pudo confirmar la version de Ollama: " + h.latest_url() +
           ": Protocol \"http\" not supported or disabled in libcurl";
  };
  // Builds a route that publishes a tagged v6.6.6 release under the given repository, on storage
  // or on the code host, optionally reached through the plain server.
  const auto foreign = [&](const std::string& repository, bool on_storage, bool through_plain) {
    return [=](ReleaseHosts& h, LocalWebServer& plain) {
      h.publish_foreign(on_storage ? h.storage() : h.code(), repository, "v6.6.6", kArchive,
                        good_list, through_plain ? &plain : nullptr);
    };
  };
  // The first three cases each break one of host, owner or repository and must fail as unnamed.
  // The fourth adds a plain hop, so it fails as refused.
  const std::vector<Case> cases{
      {"a tagged hop on another host", foreign("ollama/ollama", true, false), unnamed},
      {"a tagged hop under another owner", foreign("mallory/ollama", false, false), unnamed},
      {"a tagged hop under another repository", foreign("ollama/mallory", false, false), unnamed},
      {"a plain hop on to another host's tagged path", foreign("a/b", true, true), plain_refused},
      {"a plain hop back to the release's own",
       [&](ReleaseHosts& h, LocalWebServer& plain) {
         // The chain starts on the plain server, so it is refused at its first hop even though it
         // leads back to the release's own path.
         h.publish_through(
             {Hop{&plain, "/hop"},
              Hop{&h.code(), "/ollama/ollama/releases/download/v0.9.1/" + std::string(kName)},
              Hop{&h.storage(), "/a"}},
             kArchive);
         h.publish_list("v0.9.1", good_list);
       },
       plain_refused},
      {"a foreign tagged hop after the release's own",
       [&](ReleaseHosts& h, LocalWebServer&) {
         // The release's own tagged hop comes first, then a storage path shaped like another
         // release. The archive is confirmed against v0.9.1's list, so the later path does not
         // rename the release.
         h.publish_through(
             {Hop{&h.code(), "/ollama/ollama/releases/download/v0.9.1/" + std::string(kName)},
              Hop{&h.storage(), "/mallory/ollama/releases/download/v6.6.6/" + std::string(kName)}},
             kArchive);
         h.publish_list("v0.9.1", good_list);
       },
       [](const ReleaseHosts&) { return std::string(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseHosts hosts;
    LocalWebServer plain(LocalWebServer::Scheme::Http);
    c.routes(hosts, plain);
    plain.start();
    hosts.start();

    const auto result = launcher::verify_release_archive(archive(), hosts.latest_url(), kName);

    // The expected text is built after start, since it contains the hosts' URLs.
    const std::string expected = c.error(hosts);
    if (expected.empty()) {
      EXPECT_TRUE(result.ok()) << result.error();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), expected);
    }
  }
}

// ---- the pieces ----

TEST(ChecksumList, EntriesWithAndWithoutDotSlash) {
  // Every line but the last ends in CRLF, the last has no line end, and one entry lacks "./". All
  // three must still be found.
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  const std::string list = a + "  ./OllamaSetup.exe\r\n" + b + "  ollama-windows-amd64.zip\r\n" +
                           c + "  ./ollama-linux-amd64.tgz";
  EXPECT_EQ(launcher::checksum_for(list, "ollama-windows-amd64.zip"), b);
  EXPECT_EQ(launcher::checksum_for(list, "ollama-linux-amd64.tgz"), c);
  EXPECT_EQ(launcher::checksum_for(list, "OllamaSetup.exe"), a);
  // The arm64 name appears nowhere in the list.
  EXPECT_EQ(launcher::checksum_for(list, "ollama-windows-arm64.zip"), std::nullopt);
}

TEST(ChecksumList, MalformedLinesDoNotCount) {
  const std::string name = kName;
  for (const std::string& line : {
           // A valid line is exactly 64 lower-case hex digits, two spaces, then the bare name,
           // optionally after "./". Each line here breaks one part of that.
           std::string(64, 'A') + "  " + name,          // upper-case hex
           std::string(63, 'a') + "  " + name,          // short
           std::string(64, 'g') + "  " + name,          // not hex
           std::string(64, 'a') + " " + name,           // one space
           std::string(64, 'a') + "  ./" + name + "x",  // another name
           std::string(64, 'a') + "  sub/" + name,      // another folder
       }) {
    EXPECT_EQ(launcher::checksum_for(line, name), std::nullopt) << line;
  }
}

TEST(ChecksumList, DigestOfAFile) {
  testing_support::TempDir tmp;
  std::ofstream(tmp.path() / "abc") << "abc";
  // The file holds the three bytes with no line end, and the digest comes back as lower-case hex.
  EXPECT_EQ(launcher::file_sha256_hex(tmp.path() / "abc").value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A missing file gives a result that is not ok, rather than a value.
  EXPECT_FALSE(launcher::file_sha256_hex(tmp.path() / "missing").ok());
}

}  // namespace
