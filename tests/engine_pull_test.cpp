// Model pulls: the request, the line-by-line reading of the engine's stream, the percent and
// message of each line, and the answer. The stand-in engine, or a scripted server in this process,
// on 127.0.0.1:11434.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "main/engine.h"
#include "main/paths.h"
#include "main/status.h"
#include "support/engine_fixture.h"
#include "support/https_server.h"
#include "support/launcher_harness.h"

using testing_support::EngineEnv;
using testing_support::LauncherHarness;
using testing_support::lines_of;
using testing_support::RunningEngine;
using testing_support::status_events;

namespace {

// Answers /api/pull with the given pieces of body, each sent on its own.
class ScriptedPull {
 public:
  explicit ScriptedPull(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {
    server_.Post("/api/pull", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The handler runs on the server's thread, so recording takes the same lock the readers
        // take.
        std::lock_guard lock(m_);
        bodies_.push_back(req.body);
        content_types_.push_back(req.get_header_value("Content-Type"));
      }
      // Each response gets its own counter, so every request replays the pieces from the first
      // one.
      auto next = std::make_shared<std::size_t>(0);
      res.set_chunked_content_provider("application/x-ndjson",
                                       [this, next](std::size_t, httplib::DataSink& sink) {
                                         // Once every piece is sent, done() ends the chunked body.
                                         if (*next == pieces_.size()) {
                                           sink.done();
                                           return true;
                                         }
                                         const std::string& p = pieces_[(*next)++];
                                         return sink.write(p.data(), p.size());
                                       });
    });
    // An EXPECT is used here because the constructor cannot stop the test; a bind failure still
    // marks it.
    EXPECT_TRUE(server_.bind_to_port("127.0.0.1", 11434));
    serving_.emplace(server_);
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(m_);
    return bodies_;
  }
  std::vector<std::string> content_types() {
    std::lock_guard lock(m_);
    return content_types_;
  }

 private:
  std::vector<std::string> pieces_;
  std::mutex m_;
  std::vector<std::string> bodies_;
  std::vector<std::string> content_types_;
  httplib::Server server_;
  // Declared after server_, so it is destroyed before the server it runs.
  std::optional<testing_support::ServerThread> serving_;
};

class PullTest : public ::testing::Test {
 protected:
  std::vector<int> percents() {
    std::vector<int> out;
    for (const auto& s : status_events(h_.headless())) {
      // Every status a pull publishes has the phase "downloading", including the ones without a
      // percentage.
      EXPECT_EQ(s["phase"], "downloading");
      out.push_back(s["percent"]);
    }
    return out;
  }
  std::vector<std::string> messages() { return testing_support::status_messages(h_.headless()); }
  std::vector<std::string> log() { return lines_of(h_.log()); }

  LauncherHarness h_{testing_support::no_setup()};
  testing_support::TempDir tmp_;
};

TEST_F(PullTest, StandInEnginePullSucceedsWithItsProgress) {
  const auto requests = tmp_.path() / "requests.log";
  // The engine writes each request it receives to this file, which is how the exact body is
  // checked.
  RunningEngine engine(EngineEnv{{"STANDIN_ENGINE_REQUEST_LOG", requests.string()}});
  ASSERT_TRUE(engine.wait_up());

  EXPECT_TRUE(launcher::pull_model(h_.app(), "llama3.2:3b"));

  const auto expected = testing_support::default_pull_lines("llama3.2:3b");
  // Each logged line is also published as a status message, in the same order.
  EXPECT_EQ(log(), expected);
  EXPECT_EQ(messages(), expected);
  // Percentages appear only for lines with a usable size; the others publish -1.
  EXPECT_EQ(percents(), (std::vector<int>{-1, 0, 25, 50, 100, -1, -1, -1}));
  // The body is exactly {"name":"llama3.2:3b"}, 22 bytes.
  const auto recorded = testing_support::read_text(requests);
  EXPECT_NE(recorded.find("POST /api/pull\nbody {\"name\":\"llama3.2:3b\"}\n"), std::string::npos)
      << recorded;
  EXPECT_EQ(std::string("{\"name\":\"llama3.2:3b\"}").size(), 22u);
}

TEST_F(PullTest, BlankJunkAndOddMembersFollowTheTable) {
  RunningEngine engine(EngineEnv{{"STANDIN_ENGINE_PULL", "junk"}});
  ASSERT_TRUE(engine.wait_up());

  EXPECT_TRUE(launcher::pull_model(h_.app(), "m"));

  // Blank lines, a lone carriage return and text that is not JSON leave no trace; "total" 200.0
  // does not count; a numeric "status" and a non-object line show the empty text; the last line
  // counts without its line feed.
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "Preparando el modelo m (pulling manifest)...",
                       "Preparando el modelo m (pulling 6a0746a1ec1a)...",
                       "Preparando el modelo m ()...",
                       "Preparando el modelo m ()...",
                       "Descargando el modelo m - 25%",
                       "Descargando el modelo m - 100%",
                       "Preparando el modelo m (success)...",
                   }));
  // Only the two lines with usable sizes give a percent.
  EXPECT_EQ(percents(), (std::vector<int>{-1, -1, -1, -1, 25, 100, -1}));
}

TEST_F(PullTest, FailuresAnswerFalse) {
  struct Case {
    std::string scenario;
    std::vector<std::string> log;  // what stays logged
  };
  const std::vector<Case> cases{
      // The error line itself is neither logged nor published.
      {"error",
       {"Preparando el modelo m (pulling manifest)...", "Descargando el modelo m - 0%",
        "Descargando el modelo m - 25%", "Descargando el modelo m - 50%"}},
      {"cut",
       {"Preparando el modelo m (pulling manifest)...", "Descargando el modelo m - 0%",
        "Descargando el modelo m - 25%", "Descargando el modelo m - 50%"}},
      // An error status: nothing at all from the pull.
      {"status:500", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    // A fresh harness per case keeps each case's log and statuses apart.
    LauncherHarness h(testing_support::no_setup());
    RunningEngine engine(EngineEnv{{"STANDIN_ENGINE_PULL", c.scenario}});
    ASSERT_TRUE(engine.wait_up());

    EXPECT_FALSE(launcher::pull_model(h.app(), "m"));

    EXPECT_EQ(lines_of(h.log()), c.log);
    // Every logged line was published, and nothing else was, so the two counts match.
    EXPECT_EQ(status_events(h.headless()).size(), c.log.size());
  }
}

TEST_F(PullTest, NoEngineAnswersFalseSilently) {
  // Without any engine the pull fails and neither logs nor publishes anything.
  EXPECT_FALSE(launcher::pull_model(h_.app(), "m"));
  EXPECT_TRUE(log().empty());
  EXPECT_TRUE(status_events(h_.headless()).empty());
}

// Only the last two sized lines count: h gives 1*100/3, 33.33, truncated to 33; i gives 99 with a
// total of 18446744073709551615. The others are skipped: -0, the exponent form, one past the
// largest 64-bit value, the quoted number, total 0, a missing or negative completed, and the
// fractional 999.0.
TEST_F(PullTest, SizesCountOnlyAsPlainUnsignedIntegers) {
  ScriptedPull server({
      R"({"status":"a","total":-0,"completed":0})"
      "\n",
      R"({"status":"b","total":1e3,"completed":10})"
      "\n",
      R"({"status":"c","total":18446744073709551616,"completed":1})"
      "\n",
      R"({"status":"d","total":"200","completed":50})"
      "\n",
      R"({"status":"e","total":0,"completed":0})"
      "\n",
      R"({"status":"f","total":200})"
      "\n",
      R"({"status":"g","total":200,"completed":-1})"
      "\n",
      R"({"status":"h","total":3,"completed":1})"
      "\n",
      R"({"status":"i","total":18446744073709551615,"completed":18446744073709551614})"
      "\n",
      R"({"status":"j","total":1000,"completed":999.0})"
      "\n",
      R"({"status":"success"})"
      "\n",
  });

  EXPECT_TRUE(launcher::pull_model(h_.app(), "m"));

  EXPECT_EQ(log(), (std::vector<std::string>{
                       "Preparando el modelo m (a)...",
                       "Preparando el modelo m (b)...",
                       "Preparando el modelo m (c)...",
                       "Preparando el modelo m (d)...",
                       "Preparando el modelo m (e)...",
                       "Preparando el modelo m (f)...",
                       "Preparando el modelo m (g)...",
                       "Descargando el modelo m - 33%",
                       "Descargando el modelo m - 99%",
                       "Preparando el modelo m (j)...",
                       "Preparando el modelo m (success)...",
                   }));
}

TEST_F(PullTest, LinesAcrossReadsAndLongerThanTheBuffer) {
  // The status is 20000 bytes, longer than one read, and split at byte 9000 across two pieces.
  const std::string long_status(20000, 's');
  ScriptedPull server({
      R"({"status":"pul)",
      R"(ling","total":4,"comp)",
      "leted\":1}\r",
      "\n{\"status\":\"" + long_status.substr(0, 9000),
      long_status.substr(9000) + "\"}\n",
      R"({"status":"success"})",
  });

  EXPECT_TRUE(launcher::pull_model(h_.app(), "m"));

  // The first line crosses three pieces and ends in "\r\n"; without the carriage return, 1 of 4
  // gives 25%. The last line has no line feed but still counts.
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "Descargando el modelo m - 25%",
                       "Preparando el modelo m (" + long_status + ")...",
                       "Preparando el modelo m (success)...",
                   }));
}

TEST_F(PullTest, LineLongerThanOneMebibyteIsDroppedAndThePullGoesOn) {
  const std::size_t kMax = 1024 * 1024;
  // Exactly the limit still counts; one byte more is dropped, however it arrives.
  const std::string at_limit_status(kMax - std::string(R"({"status":""})").size(), 's');
  const std::string at_limit = R"({"status":")" + at_limit_status + R"("})";
  const std::string over = R"({"status":")" + std::string(kMax, 'x') + R"("})";
  std::vector<std::string> pieces = {
      R"({"status":"a","total":4,"completed":1})"
      "\n",
      at_limit + "\n",
      over.substr(0, 1000),
  };
  // The rest of the long line in 64 KiB pieces, then 3 MiB of one more without a line feed
  // before a line that still counts.
  for (std::size_t at = 1000; at < over.size(); at += 65536)
    pieces.push_back(over.substr(at, 65536));
  // The 3 MiB of braces with no line feed is a second overlong line. It is dropped too, and
  // "success" after it is still read.
  pieces.push_back("\n" + std::string(3 * kMax, '{'));
  pieces.push_back(
      "\n"
      R"({"status":"success"})"
      "\n");
  ScriptedPull server(pieces);

  EXPECT_TRUE(launcher::pull_model(h_.app(), "m"));

  EXPECT_EQ(log(), (std::vector<std::string>{
                       "Descargando el modelo m - 25%",
                       "Preparando el modelo m (" + at_limit_status + ")...",
                       "Preparando el modelo m (success)...",
                   }));
}

// The invalid bytes end the reading at once. Only the first line, 1 of 10 or 10%, is logged, and
// the success line after it is never reached.
TEST_F(PullTest, InvalidUtf8StopsTheReading) {
  ScriptedPull server({
      R"({"status":"pulling","total":10,"completed":1})"
      "\n",
      "{\"status\":\"bad \xff\xfe\"}\n",
      R"({"status":"success"})"
      "\n",
  });
  EXPECT_FALSE(launcher::pull_model(h_.app(), "m"));
  EXPECT_EQ(log(), std::vector<std::string>{"Descargando el modelo m - 10%"});
}

TEST_F(PullTest, ErrorMemberOfAnyValueEndsThePull) {
  // An "error" member set to null still ends the pull with false, even though success was already
  // seen.
  ScriptedPull server({
      R"({"status":"success"})"
      "\n",
      R"({"error":null})"
      "\n",
      R"({"status":"after"})"
      "\n",
  });
  EXPECT_FALSE(launcher::pull_model(h_.app(), "m"));
  EXPECT_EQ(log(), std::vector<std::string>{"Preparando el modelo m (success)..."});
}

TEST_F(PullTest, StreamEndingWithoutSuccessAnswersFalse) {
  // The stream ends with no success line, so the pull fails even though it shows one status.
  ScriptedPull server({R"({"status":"pulling manifest"})"
                       "\n"});
  EXPECT_FALSE(launcher::pull_model(h_.app(), "m"));
  EXPECT_EQ(log().size(), 1u);
}

TEST_F(PullTest, ModelNameIsEscapedInTheBodyAndShownAsItIs) {
  ScriptedPull server({R"({"status":"success"})"
                       "\n"});
  // A quote, a backslash, control byte 0x01 and a non-ASCII letter.
  const std::string model = "we\"ird\\name\x01:ñ";

  EXPECT_TRUE(launcher::pull_model(h_.app(), model));

  EXPECT_EQ(server.bodies(), std::vector<std::string>{"{\"name\":\"we\\\"ird\\\\name\\u0001:ñ\"}"});
  EXPECT_EQ(server.content_types(), std::vector<std::string>{"application/json"});
  EXPECT_EQ(log(), std::vector<std::string>{"Preparando el modelo " + model + " (success)..."});
}

}  // namespace
