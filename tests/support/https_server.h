#pragma once
// A local web server for tests on 127.0.0.1, plain or HTTPS. The HTTPS form makes a throw-away
// certificate authority and a server certificate for 127.0.0.1 at run time; clients trust it
// through ca_file(). Canned answers cover what download and probe tests need.
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/bounds.h"
#include "support/temp_dir.h"

namespace testing_support {

// Runs the accept loop of a cpp-httplib server, bound already, on a thread of its own while the
// object lives. Both ends are bounded: the loop is awaited until it runs (a stop() before that
// would be lost), and stopped and joined when the object goes.
class ServerThread {
 public:
  explicit ServerThread(httplib::Server& server);
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

 private:
  httplib::Server& server_;
  std::unique_ptr<BoundedThread> thread_;
};

// PEM files of a test authority and of a server certificate for 127.0.0.1 (and "localhost")
// signed by it, written into `dir`.
struct TestCertificates {
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};
TestCertificates make_test_certificates(const std::filesystem::path& dir);

struct ReceivedRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string header(const std::string& name) const;
};

class LocalWebServer {
 public:
  enum class Scheme { Http, Https };
  explicit LocalWebServer(Scheme scheme = Scheme::Https);
  ~LocalWebServer();
  LocalWebServer(const LocalWebServer&) = delete;

  // Routes are added before start(); more can be set on the cpp-httplib server itself.
  httplib::Server& routes() { return *server_; }

  // The body, with a Content-Length, or chunked without one.
  void serve_fixed(const std::string& path, std::string body, bool with_length = true);
  // The body in these pieces, each written on its own with a pause before every piece after the
  // first.
  void serve_pieces(const std::string& path, std::vector<std::string> pieces,
                    std::chrono::milliseconds pause, bool with_length = true);
  void serve_status(const std::string& path, int status, std::string body = "");
  // Declares `declared` bytes, sends `sent` of them, then closes the connection.
  void serve_cut(const std::string& path, std::size_t declared, std::size_t sent);
  // Declares a Content-Length shorter than the body, which travels chunked so that a client
  // receives all of it.
  void serve_overlong(const std::string& path, std::size_t declared, std::string body);
  void serve_redirect(const std::string& path, const std::string& target);
  // Sends the headers, then nothing for `silence`, then the body.
  void serve_stall(const std::string& path, std::chrono::milliseconds silence, std::string body);
  // Sends the status and then `piece` again and again, chunked, until the client goes away.
  void serve_endless(const std::string& path, std::string piece, int status = 200);
  // The body in these pieces, each written on its own once `may_send` holds for its index (asked
  // again and again, for at most the tests' wait bound): a client meets each piece apart,
  // whatever the machine's pace, when `may_send` waits for the client to have taken the one before.
  void serve_gated(const std::string& path, std::vector<std::string> pieces,
                   std::function<bool(std::size_t piece)> may_send, bool with_length = true);

  // Listens on 127.0.0.1 at `port`, or a port the system picks, on a thread of its own.
  void start(uint16_t port = 0);
  uint16_t port() const { return port_; }
  std::string url(std::string_view path) const;
  // The authority to trust for Https; empty for Http.
  std::string ca_file() const { return certificates_.ca_file.string(); }
  std::vector<ReceivedRequest> received() const;
  // Stops serving: pauses under way end, the accept loop ends. The destructor does it too.
  void stop();

 private:
  class Pauses;
  // Serves the pieces, calling `before(i)` ahead of piece i.
  void serve_each(const std::string& path, std::vector<std::string> pieces,
                  std::function<void(std::size_t)> before, bool with_length);
  Scheme scheme_;
  std::shared_ptr<Pauses> pauses_;
  TempDir dir_;
  TestCertificates certificates_;
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<ServerThread> serving_;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> received_;
};

}  // namespace testing_support
