// Text forms where outside bytes meet the launcher's texts: lossy UTF-8 decoding of sidecar lines
// and probe bodies, white space trimmed off the engine's lines, a search path that is not UTF-8,
// and the URL check before a navigation.
#include "main/text_forms.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <optional>

#include "main/engine.h"
#include "main/handover.h"
#include "main/probes.h"
#include "platform/env.h"
#include "support/https_server.h"
#include "support/launcher_harness.h"

using testing_support::LauncherHarness;

namespace {

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8Lossy, OneReplacementPerMaximalInvalidSubsequence) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // Each expected text holds one replacement for each maximal run of bytes that cannot begin or
  // continue a character, so a truncated character before a new lead byte costs one replacement
  // and the new character survives whole.
  const Case cases[] = {
      {"valid text unchanged", "añ€😀", "añ€😀"},
      {"truncated three-byte character", "a\xE2\x82z", "a" + kR + "z"},
      {"truncated four-byte character at the end", "a\xF0\x9F\x98", "a" + kR},
      {"lone continuation bytes, one each", "\x80\xBF", kR + kR},
      {"bytes never in UTF-8, one each", "\xC0\xC1\xF5\xFF", kR + kR + kR + kR},
      {"overlong lead stops at once", "\xE0\x80\x80", kR + kR + kR},
      {"surrogate lead stops at once", "\xED\xA0\x80", kR + kR + kR},
      {"above U+10FFFF stops at once", "\xF4\x90\x80\x80", kR + kR + kR + kR},
      {"truncated then a valid character", "\xF0\x9F\x98\xC3\xB1", kR + "ñ"},
      {"truncated character before a new lead", "\xE2\x82\xE2\x82\xAC", kR + "€"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::utf8_lossy(c.bytes), c.text) << c.name;
    // A case is valid UTF-8 exactly when decoding changed nothing, so the same table checks
    // is_valid_utf8: only the first case expects true.
    EXPECT_EQ(platform::is_valid_utf8(c.bytes), c.text == c.bytes) << c.name;
  }
}

// Only whole characters count as white space: bytes that are no character end the trimming.
TEST(TrimWhiteSpace, DecodesOneWellFormedCharacterAtEachEnd) {
  struct Case {
    const char* name;
    std::string text;
    std::string trimmed;
  };
  // The inner quotes and braces must come through trimming untouched; only the ends are examined.
  const std::string line = "{\"status\":\"success\"}";
  // Each case beside real white space sets bytes that only look like it, a lone continuation byte,
  // an overlong form or a truncated character, and those stop the trimming on their side.
  const Case cases[] = {
      {"ASCII white space", " \t" + line + "\r\n\x0b", line},
      {"Unicode spaces, two to three bytes", "\xC2\xA0\xE2\x80\x83" + line + "\xE3\x80\x80\xC2\x85",
       line},
      {"a character before the end stays", line + "\xF0\x9F\x98\x80", line + "\xF0\x9F\x98\x80"},
      {"a line ending in 40 continuation bytes", line + std::string(40, '\x80'),
       line + std::string(40, '\x80')},
      {"only continuation bytes", std::string(33, '\xA0'), std::string(33, '\xA0')},
      {"a lone continuation byte is no NEL", "\x85" + line + "\x85", "\x85" + line + "\x85"},
      {"a lone continuation byte is no NBSP", "\xA0", "\xA0"},
      {"an overlong space is no space", "\xC0\xA0" + line + "\xE0\x80\xA0",
       "\xC0\xA0" + line + "\xE0\x80\xA0"},
      {"a truncated character after a space", "x \xE3\x80", "x \xE3\x80"},
      {"white space alone", " \xE2\x80\xA8\t", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(launcher::trim_white_space(c.text), c.trimmed) << c.name;
  }
}

TEST(Utf8Lossy, SidecarLineInTheLog) {
  LauncherHarness h;
  // The escapes are passed as text in the variable; the log must show a single replacement where
  // the incomplete character stood, between two line feeds.
  h.env().set("STANDIN_BACKEND_PRINT", "roto \\xE2\\x82 fin");
  h.start();
  EXPECT_TRUE(h.wait_for_log("\nroto " + kR + " fin\n")) << h.log();
}

TEST(Utf8Lossy, HeadOfTheRootProbe) {
  httplib::Server server;
  // The health route answers so the probe goes on to the root page, whose JSON body ends in a
  // truncated character.
  server.Get("/api/health", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("{}", "application/json");
  });
  server.Get("/", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("{\"x\":\"\xF0\x9F\x98\"}", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  // Held in an optional so the server thread can be stopped with reset() right after the probe,
  // before the checks.
  std::optional<testing_support::ServerThread> serving(std::in_place, server);
  const auto probe = launcher::probe_backend(static_cast<uint16_t>(port));
  serving.reset();
  EXPECT_FALSE(probe.ok);
  // The probe fails for lack of HTML, and its diagnostic quotes the head of the body with the
  // truncated character shown as one replacement.
  EXPECT_EQ(probe.diagnostic, "GET / status 200 (no HTML). head={\"x\":\"" + kR + "\"}");
}

TEST(SearchPath, NotUtf8IsKeptByteForByteBehindTheEngineFolder) {
  testing_support::EnvGuard env;
  // The middle folder holds bytes that are not valid UTF-8, so only the byte-level reading can
  // return this value.
  const std::string old = "/usr/bin:/opt/herramientas-\xFF\xFE:/bin";
  env.set("PATH", old);
  // The old value must follow the new folder and a colon byte for byte, not decoded or replaced.
  launcher::prepend_to_path("/opt/motor");
  EXPECT_EQ(platform::env_var_bytes("PATH"), "/opt/motor:" + old);
  // The checked reading still refuses it.
  EXPECT_EQ(platform::env_var("PATH"), std::nullopt);
}

TEST(NavigateMain, ParsesWithAUrlParserAndReportsItsError) {
  struct Case {
    std::string url;
    std::string navigated;  // empty: refused
    std::string error;
  };
  // Accepted URLs expect the parser's normalised form, e.g. a bare origin gains a trailing slash;
  // refused ones expect the parser's own message after a fixed prefix.
  const Case cases[] = {
      {"http://127.0.0.1:7860/__splash/", "http://127.0.0.1:7860/__splash/", ""},
      {"http://127.0.0.1:7860", "http://127.0.0.1:7860/", ""},
      {"quimbrel://localhost/index.html", "quimbrel://localhost/index.html", ""},
      {"/__splash/", "", "URL invalida: Bad scheme"},
      {"", "", "URL invalida: Bad scheme"},
      {"http://127.0.0.1:78600/", "",
       "URL invalida: Port number was not a decimal number between 0 and 65535"},
      {"http://127.0.0.1 :7860/", "", "URL invalida: Bad hostname"},
      {"http://[::1/", "", "URL invalida: Bad IPv6 address"},
  };
  LauncherHarness h({.run_setup = false});
  h.start();
  for (const Case& c : cases) {
    // The harness is started once for all cases, so each case counts navigations from its own
    // starting size and does not depend on the cases before it.
    const std::size_t before = h.headless().navigations().size();
    platform::Status status;
    // navigate_main runs on the main thread through on_main, and its status is captured by
    // reference for the checks after.
    h.on_main([&] { status = launcher::navigate_main(h.app(), c.url); }, "the navigation");
    const auto navs = h.headless().navigations();
    if (c.navigated.empty()) {
      ASSERT_FALSE(status) << c.url;
      EXPECT_EQ(status.error(), c.error);
      // A refused URL must leave the navigation list unchanged.
      EXPECT_EQ(navs.size(), before) << c.url;
    } else {
      ASSERT_TRUE(status) << c.url << ": " << status.error();
      ASSERT_EQ(navs.size(), before + 1) << c.url;
      // The recorded navigation holds the normalised URL, while the log line below holds the text
      // exactly as given.
      EXPECT_EQ(navs.back().second, c.navigated);
      // The log keeps the text as it was given.
      EXPECT_NE(h.log().find("WebView navigate OK -> " + c.url + "\n"), std::string::npos);
    }
  }
}

}  // namespace
