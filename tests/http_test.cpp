// The HTTP client against real local servers, plain and HTTPS.
#include "platform/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/net.h"
#include "support/bounds.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

using platform::http_send;
using platform::http_stream;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::HttpStreamHandlers;
using testing_support::LocalWebServer;
using namespace std::chrono_literals;

namespace {

// The tests' own requests carry the tests' bound on the whole exchange.
HttpRequest get(std::string url) {
  // Each test request starts from this bounded request, so fields a test sets afterwards (method,
  // body, buffer_size, timeouts, ca_file) change only that test's copy.
  return testing_support::bounded_request(std::move(url));
}

// Records what a streaming call hands to its callbacks: each head in heads and each data piece in
// arrival order in pieces, so a test can check piece sizes and the reassembled body separately.
struct Streamed {
  std::vector<std::string> pieces;
  std::vector<HttpResponse> heads;
  // Joins the pieces in arrival order; with no pieces the result is empty.
  std::string body() const {
    std::string all;
    for (const auto& piece : pieces) all += piece;
    return all;
  }
};

// Runs http_stream with handlers that record into out and always return true, so the client itself
// never stops the transfer; the result holds the status on success or the error text.
platform::Result<long> stream(const HttpRequest& request, Streamed& out) {
  HttpStreamHandlers handlers;
  handlers.on_response = [&](const HttpResponse& head) {
    out.heads.push_back(head);
    return true;
  };
  handlers.on_data = [&](std::string_view piece) {
    out.pieces.emplace_back(piece);
    return true;
  };
  return http_stream(request, handlers);
}

}  // namespace

// assign_loopback_port gives a port nothing listens on (the Net tests show it stays bindable), so
// the connect is refused and the error is the URL followed by the system's refusal text with error
// number 111.
TEST(HttpClient, RefusedConnectionReadsLikeTheSystemError) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(*platform::assign_loopback_port()) + "/api/health";
  const auto result = http_send(get(url));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            url + ": Connection Failed: Connect error: Connection refused (os error 111)");
}

TEST(HttpClient, StatusOf400OrMoreIsAnErrorNamingTheUrl) {
  LocalWebServer server(LocalWebServer::Scheme::Http);
  server.serve_status("/api/health", 503, "starting");
  server.serve_status("/missing", 404, "no such thing");
  server.serve_status("/empty", 204);
  server.serve_redirect("/moved", "/missing");
  server.start();

  const auto health = http_send(get(server.url("/api/health")));
  ASSERT_FALSE(health.ok());
  // The error holds only the URL and the status code; the body text "starting" does not appear in
  // it.
  EXPECT_EQ(health.error(), server.url("/api/health") + ": status code 503");

  // The status error names the address that answered it.
  const auto moved = http_send(get(server.url("/moved")));
  ASSERT_FALSE(moved.ok());
  // /moved redirects to /missing, and the error names /missing, not the URL that was asked for.
  EXPECT_EQ(moved.error(), server.url("/missing") + ": status code 404");

  // A streaming request hears nothing of an error answer.
  Streamed seen;
  const auto streamed = stream(get(server.url("/missing")), seen);
  ASSERT_FALSE(streamed.ok());
  EXPECT_EQ(streamed.error(), server.url("/missing") + ": status code 404");
  // For a status of 400 or more on_response is never called and no data arrives, so both lists
  // stay empty.
  EXPECT_TRUE(seen.heads.empty());
  EXPECT_TRUE(seen.pieces.empty());

  const auto empty = http_send(get(server.url("/empty")));
  ASSERT_TRUE(empty.ok()) << empty.error();
  // 204 is below 400, so it is a success, with an empty body.
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(empty->body, "");
}

// Hops /hop1 to /hop6 each redirect to the next and /hop7 answers. Starting at /hop2 takes five
// redirects (2→3→4→5→6→7), which is allowed; starting at /hop1 needs a sixth, and that error names
// the starting URL.
TEST(HttpClient, FollowsFiveRedirectsButNotSix) {
  LocalWebServer server(LocalWebServer::Scheme::Http);
  for (int hop = 1; hop <= 6; ++hop) {
    server.serve_redirect("/hop" + std::to_string(hop), "/hop" + std::to_string(hop + 1));
  }
  server.serve_fixed("/hop7", "arrived");
  server.start();

  const auto five = http_send(get(server.url("/hop2")));
  ASSERT_TRUE(five.ok()) << five.error();
  EXPECT_EQ(five->body, "arrived");

  const auto six = http_send(get(server.url("/hop1")));
  ASSERT_FALSE(six.ok());
  EXPECT_EQ(six.error(), server.url("/hop1") + ": Maximum (5) redirects followed");
}

TEST(HttpClient, ReadsTheBodyWholeUpTo10MiB) {
  // 10 MiB is 10,485,760 bytes: /exact is exactly that and is read, /over is one byte more and
  // fails.
  constexpr std::size_t kLimit = 10 * 1024 * 1024;
  LocalWebServer server(LocalWebServer::Scheme::Http);
  server.serve_fixed("/exact", std::string(kLimit, 'x'));
  server.serve_fixed("/over", std::string(kLimit + 1, 'x'));
  // The false argument leaves out the length header, so this body arrives without Content-Length
  // and is still read whole.
  server.serve_fixed("/chunked", "no length here", false);
  server.start();

  const auto exact = http_send(get(server.url("/exact")));
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(exact->status, 200);
  EXPECT_EQ(exact->body.size(), kLimit);
  EXPECT_EQ(exact->header("Content-Length"), std::to_string(kLimit));

  const auto over = http_send(get(server.url("/over")));
  ASSERT_FALSE(over.ok());
  // rfind with position 0 only tests that the error begins with the URL and ": ", leaving the rest
  // of the text open.
  EXPECT_EQ(over.error().rfind(server.url("/over") + ": ", 0), 0u) << over.error();

  const auto chunked = http_send(get(server.url("/chunked")));
  ASSERT_TRUE(chunked.ok()) << chunked.error();
  EXPECT_EQ(chunked->body, "no length here");
  EXPECT_EQ(chunked->header("content-length"), std::nullopt);
}

TEST(HttpClient, StreamedPiecesNeverExceedTheBufferSize) {
  std::string body;
  // The body is "0,1,2,…" grown to at least 300000 bytes, so its content changes along its length
  // and a lost, repeated or reordered piece would change body().
  for (int i = 0; body.size() < 300000; ++i) body += std::to_string(i) + ",";
  LocalWebServer server(LocalWebServer::Scheme::Http);
  server.serve_fixed("/big", body);
  server.serve_fixed("/big-chunked", body, false);
  server.start();

  for (const char* path : {"/big", "/big-chunked"}) {
    // Buffers of 100, 8192 and 65536 bytes, each against both the length-framed and the chunked
    // form: every run must give one head, the whole body and no piece larger than buffer_size.
    for (std::size_t buffer : {std::size_t{100}, std::size_t{8192}, std::size_t{65536}}) {
      SCOPED_TRACE(std::string(path) + " buffer " + std::to_string(buffer));
      HttpRequest request = get(server.url(path));
      request.buffer_size = buffer;
      Streamed seen;
      const auto result = stream(request, seen);
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result.value(), 200);
      ASSERT_EQ(seen.heads.size(), 1u);
      EXPECT_EQ(seen.body(), body);
      for (const auto& piece : seen.pieces) ASSERT_LE(piece.size(), buffer);
    }
  }
}

TEST(HttpClient, PiecesArriveAsTheServerSendsThem) {
  // Each piece leaves the server only once the one before has reached the handler: a client that
  // held pieces back would never get the next one.
  const std::vector<std::size_t> sizes{300, 300, 400};
  // Counts the bytes handed to on_data; the gate for piece n opens only once this reaches the sum
  // of the sizes before it, e.g. piece 2 needs 300 + 300 = 600.
  std::atomic<std::size_t> received{0};
  LocalWebServer server;
  server.serve_gated("/archive",
                     {std::string(300, 'a'), std::string(300, 'b'), std::string(400, 'c')},
                     [&](std::size_t piece) {
                       std::size_t before = 0;
                       for (std::size_t i = 0; i < piece; ++i) before += sizes[i];
                       return received >= before;
                     });
  server.start();

  HttpRequest request = get(server.url("/archive"));
  // The client is told to trust this server's CA file; the HTTPS trust test shows the request
  // fails on the certificate without it.
  request.ca_file = server.ca_file();
  Streamed seen;
  std::vector<std::string> order;
  HttpStreamHandlers handlers;
  handlers.on_response = [&](const HttpResponse& head) {
    order.push_back("head " + head.header("content-length").value_or("none"));
    return true;
  };
  handlers.on_data = [&](std::string_view piece) {
    order.push_back(std::to_string(piece.size()));
    received += piece.size();
    return true;
  };
  const auto result = http_stream(request, handlers);
  ASSERT_TRUE(result.ok()) << result.error();
  // The head reports content-length 1000 (300 + 300 + 400), and each data piece matches a server
  // piece in size and order.
  EXPECT_EQ(order, (std::vector<std::string>{"head 1000", "300", "300", "400"}));
}

TEST(HttpClient, StopsWhenTheCallbackSaysSo) {
  LocalWebServer server(LocalWebServer::Scheme::Http);
  server.serve_fixed("/data", std::string(100000, 'd'));
  server.start();

  int calls = 0;
  HttpStreamHandlers handlers;
  // The first call returns true (calls becomes 1, and 1 < 2) and the second returns false (2 < 2),
  // so the transfer stops after two pieces of at most 1000 bytes.
  handlers.on_data = [&](std::string_view) { return ++calls < 2; };
  HttpRequest request = get(server.url("/data"));
  request.buffer_size = 1000;
  const auto result = http_stream(request, handlers);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), server.url("/data") + ": aborted by callback");
  // calls stays 2, so no piece is delivered after on_data returns false.
  EXPECT_EQ(calls, 2);

  handlers.on_data = nullptr;
  // With on_data cleared, a false from on_response aborts before any body, with the same error
  // text.
  handlers.on_response = [](const HttpResponse&) { return false; };
  const auto refused = http_stream(request, handlers);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), server.url("/data") + ": aborted by callback");
}

TEST(HttpClient, BrokenTransfersAreErrors) {
  LocalWebServer server;
  // /cut promises 1000 bytes but sends 500 and breaks off the connection.
  server.serve_cut("/cut", 1000, 500);
  server.serve_overlong("/overlong", 1000, std::string(1200, 'o'));
  server.start();

  HttpRequest request = get(server.url("/cut"));
  request.ca_file = server.ca_file();
  Streamed seen;
  const auto cut = stream(request, seen);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().rfind(server.url("/cut") + ": ", 0), 0u) << cut.error();
  EXPECT_EQ(seen.heads.size(), 1u);
  // The head and the 500 bytes that did arrive still reach the handlers before the call reports
  // the error.
  EXPECT_EQ(seen.body(), std::string(500, 'c'));

  // A length header beside a chunked body: the body is read whole, the header kept as sent.
  request.url = server.url("/overlong");
  const auto overlong = http_send(request);
  ASSERT_TRUE(overlong.ok()) << overlong.error();
  EXPECT_EQ(overlong->body.size(), 1200u);
  EXPECT_EQ(overlong->header("content-length"), "1000");
}

TEST(HttpClient, SilenceAndTotalTimeLimits) {
  LocalWebServer server(LocalWebServer::Scheme::Http);
  server.serve_stall("/stall", 20s, "late");
  // Nine pauses of 300 ms: 2.7 s in all, past the silence limit below, while each stays 1.7 s
  // short of it, a margin that a busy machine's scheduling does not eat.
  server.serve_pieces("/steady", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, 300ms);
  server.start();

  HttpRequest silent = get(server.url("/stall"));
  // The stalled server sends nothing for 20 s, so after one second of silence the request fails,
  // and the error gives the limit in milliseconds.
  silent.read_timeout = 1s;
  const auto read = http_send(silent);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), server.url("/stall") + ": no data received for 1000 ms");

  HttpRequest whole = get(server.url("/stall"));
  // total_timeout bounds the whole exchange: 500 ms runs out long before the 20 s stall, and the
  // error text begins with "Timeout: ".
  whole.total_timeout = 500ms;
  const auto total = http_send(whole);
  ASSERT_FALSE(total.ok());
  EXPECT_EQ(total.error().rfind(server.url("/stall") + ": Timeout: ", 0), 0u) << total.error();

  // Pauses shorter than the silence limit add up to more than it without harm.
  HttpRequest steady = get(server.url("/steady"));
  // Each 300 ms pause stays under the 2 s silence limit, though all nine together (2.7 s) exceed
  // it.
  steady.read_timeout = 2s;
  const auto ok = http_send(steady);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->body, "abcdefghij");
}

TEST(HttpClient, SendsMethodBodyHeadersAndUserAgent) {
  LocalWebServer server(LocalWebServer::Scheme::Http);
  std::string received_body;
  // routes() gives the underlying httplib server, so a test can add its own handler, here one that
  // keeps the posted body.
  server.routes().Post("/api/pull", [&](const httplib::Request& req, httplib::Response& res) {
    received_body = req.body;
    res.set_content("{\"status\":\"success\"}\n", "application/x-ndjson");
  });
  server.serve_fixed("/file", "content");
  server.start();

  HttpRequest pull = get(server.url("/api/pull"));
  pull.method = "POST";
  pull.body = R"({"name":"llama3.2:3b"})";
  pull.headers = {{"Content-Type", "application/json"}};
  const auto pulled = http_send(pull);
  ASSERT_TRUE(pulled.ok()) << pulled.error();
  EXPECT_EQ(pulled->body, "{\"status\":\"success\"}\n");
  EXPECT_EQ(received_body, pull.body);

  HttpRequest download = get(server.url("/file"));
  download.user_agent = "Flormeta-XQO portable-ollama";
  ASSERT_TRUE(http_send(download).ok());

  // received() lists the requests in arrival order: index 0 is the POST and index 1 the download.
  const auto requests = server.received();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // The posted JSON text is 22 bytes long, so the length header matches the body exactly.
  EXPECT_EQ(requests[0].header("Content-Length"), "22");
  EXPECT_EQ(requests[0].header("Expect"), "");
  EXPECT_EQ(requests[1].header("User-Agent"), "Flormeta-XQO portable-ollama");
}

TEST(HttpClient, HttpsTrustsOnlyWhatItIsTold) {
  LocalWebServer server;
  server.serve_fixed("/ollama-windows-amd64.zip", "PK archive");
  server.start();

  HttpRequest trusted = get(server.url("/ollama-windows-amd64.zip"));
  trusted.ca_file = server.ca_file();
  const auto ok = http_send(trusted);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->body, "PK archive");

  // Without ca_file the server's certificate is not accepted: the error begins with the URL and
  // mentions the certificate.
  const auto untrusted = http_send(get(server.url("/ollama-windows-amd64.zip")));
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().rfind(server.url("/ollama-windows-amd64.zip") + ": ", 0), 0u);
  EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();
}

TEST(HttpClient, IgnoresProxyVariables) {
  LocalWebServer server(LocalWebServer::Scheme::Http);
  server.serve_fixed("/api/tags", R"({"models":[]})");
  server.start();

  testing_support::EnvGuard env;
  const std::string dead_proxy =
      "http://127.0.0.1:" + std::to_string(*platform::assign_loopback_port());
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.set(name, dead_proxy);
  }
  // With no_proxy unset, nothing exempts the loopback address from the proxy variables set above.
  env.unset("no_proxy");
  env.unset("NO_PROXY");
  const auto result = http_send(get(server.url("/api/tags")));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->body, R"({"models":[]})");
}

TEST(HttpClient, HeadersFormEndsWithTheFinalAnswersHeaders) {
  LocalWebServer server(LocalWebServer::Scheme::Http);
  server.serve_redirect("/latest", "/tagged");  // relative, made absolute in the report
  server.routes().Get("/tagged", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(server.url("/storage?sig=1"));
  });
  // Its body would come after ten minutes, and an endless one never ends: waiting would hang.
  server.serve_stall("/storage", 10min, "archive");
  server.serve_endless("/endless", "<html>");
  server.serve_status("/missing", 404, "no such thing");
  server.start();

  // http_headers returns once the final answer's headers arrive: status 200, content-length 7 from
  // the stalled answer, every followed address made absolute and kept in order, and an empty body.
  const auto head = platform::http_headers(get(server.url("/latest")));
  ASSERT_TRUE(head.ok()) << head.error();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), "7");
  EXPECT_EQ(head->redirects,
            (std::vector<std::string>{server.url("/tagged"), server.url("/storage?sig=1")}));
  EXPECT_EQ(head->body, "");

  // An endless body does not keep http_headers from returning.
  const auto endless = platform::http_headers(get(server.url("/endless")));
  ASSERT_TRUE(endless.ok()) << endless.error();
  EXPECT_EQ(endless->status, 200);

  const auto missing = platform::http_headers(get(server.url("/missing")));
  // An error status stays an error even when only headers are asked for.
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), server.url("/missing") + ": status code 404");
}

TEST(HttpClient, BoundedReadStopsAtItsLimitAndReportsABrokenBody) {
  LocalWebServer server(LocalWebServer::Scheme::Http);
  server.serve_fixed("/small", "whole body");
  server.serve_endless("/endless", std::string(100, 'e'));
  server.serve_cut("/cut", 1000, 300);
  server.serve_cut("/headers-only", 1000, 0);
  server.serve_status("/unavailable", 503, "starting");
  server.start();

  // limit caps the bytes kept, enough may stop the read early, cut says the read stopped before
  // the body ended, and broken says body_error is set.
  struct Case {
    std::string path;
    std::size_t limit;
    std::function<bool(std::string_view)> enough;
    std::string body;
    bool cut;
    bool broken;
  };
  // With 100-byte buffers: /small with limit 5 keeps "whole" and is cut; /endless stops at its
  // 1000 limit; with enough it stops once the body reaches 200 bytes; /cut keeps its 300 bytes and
  // is broken rather than cut.
  const std::vector<Case> cases{
      {"/small", 1000, {}, "whole body", false, false},
      {"/small", 5, {}, "whole", true, false},
      {"/endless", 1000, {}, std::string(1000, 'e'), true, false},
      {"/endless", 1 << 20, [](std::string_view body) { return body.size() >= 200; },
       std::string(200, 'e'), true, false},
      {"/cut", 1000, {}, std::string(300, 'c'), false, true},
      {"/headers-only", 1000, {}, "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " limit " + std::to_string(c.limit));
    HttpRequest request = get(server.url(c.path));
    request.buffer_size = 100;
    const auto read = platform::http_read(request, c.limit, c.enough);
    // Once headers arrived the read succeeds; a broken body shows up only in body_error.
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->status, 200);
    EXPECT_EQ(read->body, c.body);
    EXPECT_EQ(read->body_cut, c.cut);
    EXPECT_EQ(read->body_error.has_value(), c.broken);
    if (read->body_error) {
      EXPECT_EQ(read->body_error->rfind(server.url(c.path) + ": ", 0), 0u);
    }
  }

  // Before the answer's headers nothing is an answer.
  const auto unavailable = platform::http_read(get(server.url("/unavailable")), 1000);
  ASSERT_FALSE(unavailable.ok());
  EXPECT_EQ(unavailable.error(), server.url("/unavailable") + ": status code 503");
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(*platform::assign_loopback_port()) + "/";
  // A refused connection never produced headers, so the read itself fails.
  EXPECT_FALSE(platform::http_read(get(refused), 1000).ok());
}
