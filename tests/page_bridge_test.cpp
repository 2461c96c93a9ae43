// The page bridge protocol: the messages a page posts, and the scripts that answer it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "shell/bridge.h"

namespace {

TEST(PageBridge, ParsesTheBridgeScriptsMessages) {
  auto m = shell::parse_bridge_message(R"({"id":12,"token":"t0","cmd":"current_status"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 12u);
  EXPECT_EQ(m->token, "t0");
  EXPECT_EQ(m->cmd, "current_status");
  // With no args field, args parses as an empty JSON object.
  EXPECT_EQ(m->args, nlohmann::json::object());
  auto with_args = shell::parse_bridge_message(
      R"({"id":1,"token":"t","cmd":"plugin:event|listen","args":{"event":"status","handler":3}})");
  ASSERT_TRUE(with_args);
  EXPECT_EQ(with_args->args["handler"], 3);

  // Each of these is rejected: empty text, not JSON, an array, missing id, negative id, id as a
  // string, missing token, empty cmd, and args that is not an object.
  for (const char* bad :
       {"", "nonsense", "[1,2]", R"({"token":"t","cmd":"x"})", R"({"id":-1,"token":"t","cmd":"x"})",
        R"({"id":"1","token":"t","cmd":"x"})", R"({"id":1,"cmd":"x"})",
        R"({"id":1,"token":"t","cmd":""})", R"({"id":1,"token":"t","cmd":"x","args":[1]})"}) {
    EXPECT_FALSE(shell::parse_bridge_message(bad)) << bad;
  }
}

TEST(PageBridge, AnswersSettleThePromiseOfTheirId) {
  // A JSON answer goes in as it is: key order and number forms unchanged.
  EXPECT_EQ(
      shell::bridge_answer_script(4, std::string(R"({"phase":"starting","percent":1.50})")),
      R"(window.__QUIMBREL__&&window.__QUIMBREL__.__settle(4,true,{"phase":"starting","percent":1.50}))");
  // An error result settles the promise with false and the text as a JSON string.
  EXPECT_EQ(shell::bridge_answer_script(5, platform::make_error("cierre en curso")),
            R"(window.__QUIMBREL__&&window.__QUIMBREL__.__settle(5,false,"cierre en curso"))");
  // Error texts are script data, never script code.
  EXPECT_EQ(shell::bridge_answer_script(6, platform::make_error("a\"b\n</script>\\")),
            R"(window.__QUIMBREL__&&window.__QUIMBREL__.__settle(6,false,"a\"b\n</script>\\"))");
  // A string answer that is not valid JSON is not inserted as script; a fixed error text settles
  // the promise instead.
  EXPECT_EQ(
      shell::bridge_answer_script(7, std::string("alert(1)")),
      R"(window.__QUIMBREL__&&window.__QUIMBREL__.__settle(7,false,"invalid command answer"))");
}

TEST(PageBridge, EventsCarryTheirNameAndJsonPayload) {
  auto script = shell::bridge_event_script("status", R"({"message":"Preparando…"})");
  ASSERT_TRUE(script);
  EXPECT_EQ(
      *script,
      R"(window.__QUIMBREL__&&window.__QUIMBREL__.__dispatch("status",{"message":"Preparando…"}))");
  // A payload that is not JSON yields no script at all.
  EXPECT_FALSE(shell::bridge_event_script("status", "alert(1)"));
}

TEST(PageBridge, TheScriptGetsItsWebViewsToken) {
  // Reads the real bridge script from the source tree, so the test fails if its token placeholder
  // disappears.
  std::ifstream in(std::string(QUIMBREL_SOURCE_DIR) + "/src/shell/bridge.js");
  std::stringstream source;
  source << in.rdbuf();
  ASSERT_NE(source.str().find("@QUIMBREL_TOKEN@"), std::string::npos);
  const std::string script = shell::bridge_script(source.str(), "0123abcd");
  EXPECT_EQ(script.find("@QUIMBREL_TOKEN@"), std::string::npos);
  // bridge_script replaces every placeholder with the token in single quotes.
  EXPECT_NE(script.find("'0123abcd'"), std::string::npos);
}

}  // namespace
