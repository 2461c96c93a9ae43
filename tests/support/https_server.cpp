#include "support/https_server.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace testing_support {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// Throws, so a server whose certificates cannot be made fails at construction with the step named.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  require(ext != nullptr, "extension");
  // X509_add_ext adds a copy of the extension, so the one made here is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by the issuer (itself when there is none).
Cert make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                      long serial, bool authority) {
  Cert cert(X509_new());
  // Version values count from zero: 2 means an X.509 v3 certificate, which can carry the
  // extensions below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour before its making to thirty days after; the offsets are in seconds.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer the certificate signs itself: its own subject becomes the issuer name and `key`
  // signs it.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names signer and subject so that "hash" and "keyid:always" can compute key
  // identifiers; the server's authority key identifier takes the CA's subject key identifier,
  // which the authority branch adds.
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  if (authority) {
    add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), &ctx, NID_basic_constraints, "CA:FALSE");
    add_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  }
  require(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "wb");
  require(file != nullptr, "open");
  // A non-null cert is written as a certificate; otherwise the key is written, without encryption.
  // The file is closed before require can throw.
  const bool ok = cert
                      ? PEM_write_X509(file, cert) == 1
                      : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(file);
  require(ok, "write");
}

}  // namespace

// Pauses of the canned answers end early when the server stops.
class LocalWebServer::Pauses {
 public:
  void pause(std::chrono::milliseconds length) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns early once stop sets stopping_; the predicate also covers a stop that came before
    // the wait began.
    changed_.wait_for(lock, length, [this] { return stopping_; });
  }
  // Until `ready` holds, the server stops or the tests' wait bound passes; false for the last.
  bool wait_for(const std::function<bool()>& ready) {
    const auto end = std::chrono::steady_clock::now() + kWaitLimit;
    while (!ready()) {
      // Returns stopping(): true when the server is stopping, so a stop counts as done and reports
      // nothing, and false only when kWaitLimit passed. Readiness is checked every 5 ms.
      if (stopping() || std::chrono::steady_clock::now() >= end) return stopping();
      pause(std::chrono::milliseconds(5));
    }
    return true;
  }
  bool stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }
  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
};

TestCertificates make_test_certificates(const std::filesystem::path& dir) {
  // EC keys on the P-256 curve; serial 1 for the CA and 2 for the server.
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  require(ca_key && server_key, "key");
  Cert ca = make_certificate(ca_key.get(), "Quimbrel Test CA", nullptr, nullptr, 1, true);
  Cert server = make_certificate(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, false);
  TestCertificates files{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
  write_pem(files.ca_file, ca.get(), nullptr);
  write_pem(files.cert_file, server.get(), nullptr);
  write_pem(files.key_file, nullptr, server_key.get());
  return files;
}

std::string ReceivedRequest::header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

LocalWebServer::LocalWebServer(Scheme scheme)
    : scheme_(scheme), pauses_(std::make_shared<Pauses>()) {
  if (scheme_ == Scheme::Https) {
    certificates_ = make_test_certificates(dir_.path());
    server_ = std::make_unique<httplib::SSLServer>(certificates_.cert_file.c_str(),
                                                   certificates_.key_file.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  require(server_->is_valid(), "server");
  // Runs before routing for every request, matched or not; it records the method, path and headers
  // under mutex_ and returns Unhandled so the registered routes still answer.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back({req.method, req.path, req.headers});
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

ServerThread::ServerThread(httplib::Server& server) : server_(server) {
  thread_ = std::make_unique<BoundedThread>("the test server's accept loop to end",
                                            [&server] { server.listen_after_bind(); });
  // stop() is ignored until the accept loop runs; wait for it so teardown cannot hang. A loop
  // that cannot run (the bind failed) ends at once.
  const auto end = std::chrono::steady_clock::now() + kWaitLimit;
  while (!server_.is_running() && !thread_->done()) {
    if (std::chrono::steady_clock::now() >= end) {
      end_hung("the test server's accept loop to start", kWaitLimit);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ServerThread::~ServerThread() {
  // stop comes first: the accept loop returns only after it, so the join would otherwise wait
  // until end_hung.
  server_.stop();
  thread_->join();
}

LocalWebServer::~LocalWebServer() {
  // stop wakes any answer paused in Pauses and stops the server; then resetting serving_ runs
  // ~ServerThread, whose bounded join returns once the loop ends.
  stop();
  serving_.reset();
}

void LocalWebServer::stop() {
  pauses_->stop();
  server_->stop();
}

void LocalWebServer::start(uint16_t wanted) {
  // wanted 0 asks for any free port; otherwise the result is the wanted port, or -1 when it cannot
  // be bound. require throws on a failed bind before any thread starts.
  const int port = wanted == 0 ? server_->bind_to_any_port("127.0.0.1")
                               : (server_->bind_to_port("127.0.0.1", wanted) ? wanted : -1);
  require(port > 0, "bind");
  port_ = static_cast<uint16_t>(port);
  serving_ = std::make_unique<ServerThread>(*server_);
}

std::string LocalWebServer::url(std::string_view path) const {
  return std::string(scheme_ == Scheme::Https ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<ReceivedRequest> LocalWebServer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void LocalWebServer::serve_fixed(const std::string& path, std::string body, bool with_length) {
  serve_pieces(path, {std::move(body)}, std::chrono::milliseconds(0), with_length);
}

void LocalWebServer::serve_pieces(const std::string& path, std::vector<std::string> pieces,
                                  std::chrono::milliseconds pause, bool with_length) {
  serve_each(
      path, std::move(pieces),
      [pause, pauses = pauses_](std::size_t i) {
        // No pause before the first piece; each later piece waits `pause`, or less if the server
        // stops.
        if (i > 0) pauses->pause(pause);
      },
      with_length);
}

void LocalWebServer::serve_gated(const std::string& path, std::vector<std::string> pieces,
                                 std::function<bool(std::size_t)> may_send, bool with_length) {
  serve_each(
      path, std::move(pieces),
      [path, may_send = std::move(may_send), pauses = pauses_](std::size_t i) {
        // may_send(i) is polled until it holds. A timeout records a failure, after which before
        // returns and the piece is sent anyway; a stop ends the wait without a failure.
        if (!pauses->wait_for([&] { return may_send(i); })) {
          ADD_FAILURE() << "hung: piece " << i << " of " << path << " waited " << kWaitLimit.count()
                        << " s for its turn";
        }
      },
      with_length);
}

void LocalWebServer::serve_each(const std::string& path, std::vector<std::string> pieces,
                                std::function<void(std::size_t)> before, bool with_length) {
  server_->Get(path,
               [pieces, before, with_length](const httplib::Request&, httplib::Response& res) {
                 // A fresh counter per request, so each answer starts at piece 0; held by
                 // shared_ptr so every copy of the provider lambda advances the same counter.
                 auto next = std::make_shared<std::size_t>(0);
                 auto provider = [pieces, before, next](std::size_t, httplib::DataSink& sink) {
                   // Each call writes one piece, after `before`; once all are sent it marks the
                   // sink done.
                   if (*next == pieces.size()) {
                     sink.done();
                     return true;
                   }
                   before(*next);
                   const std::string& piece = pieces[(*next)++];
                   return sink.write(piece.data(), piece.size());
                 };
                 if (with_length) {
                   std::size_t total = 0;
                   for (const auto& piece : pieces) total += piece.size();
                   // With a length, the Content-Length is the sum of the pieces, so "ab" and "cde"
                   // declare 5, and the wrapper ignores the offset and length it is given. Without
                   // a length, the answer is chunked.
                   res.set_content_provider(
                       total, "application/octet-stream",
                       [provider](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                         return provider(offset, sink);
                       });
                 } else {
                   res.set_chunked_content_provider("application/octet-stream", provider);
                 }
               });
}

void LocalWebServer::serve_status(const std::string& path, int status, std::string body) {
  server_->Get(path, [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "text/plain");
  });
}

void LocalWebServer::serve_cut(const std::string& path, std::size_t declared, std::size_t sent) {
  server_->Get(path, [declared, sent](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(declared, "application/octet-stream",
                             [sent](std::size_t, std::size_t, httplib::DataSink& sink) {
                               // For instance, declared 100 and sent 40: the client gets 40 'c'
                               // bytes of the 100 promised.
                               const std::string part(sent, 'c');
                               sink.write(part.data(), part.size());
                               return false;  // closes the connection mid-way
                             });
  });
}

void LocalWebServer::serve_overlong(const std::string& path, std::size_t declared,
                                    std::string body) {
  server_->Get(path, [declared, body](const httplib::Request&, httplib::Response& res) {
    // The header declares `declared` bytes, while the chunked provider writes `body` once and ends
    // on its next call.
    res.set_header("Content-Length", std::to_string(declared));
    auto sent = std::make_shared<bool>(false);
    res.set_chunked_content_provider("application/octet-stream",
                                     [body, sent](std::size_t, httplib::DataSink& sink) {
                                       if (*sent) {
                                         sink.done();
                                         return true;
                                       }
                                       *sent = true;
                                       return sink.write(body.data(), body.size());
                                     });
  });
}

void LocalWebServer::serve_redirect(const std::string& path, const std::string& target) {
  server_->Get(path, [target](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(target);
  });
}

void LocalWebServer::serve_stall(const std::string& path, std::chrono::milliseconds silence,
                                 std::string body) {
  server_->Get(
      path, [silence, body, pauses = pauses_](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(
            body.size(), "application/octet-stream",
            [silence, body, pauses](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              // Silent for `silence`, or until stop, before the first byte; each call writes
              // whatever of the body remains from offset.
              if (offset == 0) pauses->pause(silence);
              return sink.write(body.data() + offset, body.size() - offset);
            });
      });
}

void LocalWebServer::serve_endless(const std::string& path, std::string piece, int status) {
  // Whole pieces, some 16 KiB a write: a client that reads megabytes of it then takes as many
  // writes as a real server's would, not one per piece, which a loaded machine makes slow.
  std::string block;
  do {
    block += piece;
  } while (!piece.empty() && block.size() < 16 * 1024);
  server_->Get(path, [block, status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    // Each call writes the whole block and returns the write's result, so the body goes on as long
    // as the writes succeed.
    res.set_chunked_content_provider("text/html", [block](std::size_t, httplib::DataSink& sink) {
      return sink.write(block.data(), block.size());
    });
  });
}

}  // namespace testing_support
