// Product configuration: the reading rules, their errors with positions, and the three
// compiled-in documents.
#include "main/app_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "main/appconfig_documents.h"
#include "main/product.h"

using launcher::AppConfig;
using launcher::parse_app_config;
using launcher::Tier;

namespace {

// The required top-level fields, as a prefix; 51 bytes long, so that the columns below read
// easily: the value of "ollamaTiers" starts at column 52.
const std::string kHead = R"({"productName":"P","dataDirName":"D","ollamaTiers":)";

// Parses the text and records a failure, naming the text and the reader's error, without stopping
// the test; a failed parse yields a default AppConfig, so the caller's field checks still run and
// fail visibly.
AppConfig parse_ok(const std::string& text) {
  auto r = parse_app_config(text);
  EXPECT_TRUE(r.ok()) << text << "\n" << (r.ok() ? "" : r.error());
  return r.ok() ? r.value() : AppConfig{};
}

// The columns in the error table below depend on this length: with 51 bytes of prefix, the '[' of
// the tier list sits at column 52. If kHead changes, every kHead-based position in that table
// shifts.
TEST(AppConfigReader, HeadIsFiftyOneBytes) {
  ASSERT_EQ(kHead.size(), 51u);
}

// Only the three required fields are given, so extraModels and access take their defaults: no
// extra models, blocking below 7 and warning below 13.
TEST(AppConfigReader, ObjectFormWithDefaults) {
  AppConfig c = parse_ok(kHead + "[]}");
  EXPECT_EQ(c.product_name, "P");
  EXPECT_EQ(c.data_dir_name, "D");
  EXPECT_TRUE(c.ollama_tiers.empty());
  EXPECT_TRUE(c.extra_models.empty());
  EXPECT_EQ(c.access.block_below_gb, 7.0);
  EXPECT_EQ(c.access.warn_below_gb, 13.0);
}

// access is read either as an object with any subset of its two keys or as an array, block first
// and then warn; anything absent keeps its default. For example, [4, 1e1] gives block 4 and warn
// 10, with the exponent read as a plain number. The last case shows that zero and negative values,
// and a warn below the block, are accepted as written.
TEST(AppConfigReader, AccessPolicyForms) {
  struct Case {
    std::string access;
    double block, warn;
  };
  const std::vector<Case> cases = {
      {R"({"warnBelowGb":12})", 7, 12},
      {R"({"blockBelowGb":5.5})", 5.5, 13},
      {R"({})", 7, 13},
      {R"([])", 7, 13},
      {R"([4])", 4, 13},
      {R"([4, 1e1])", 4, 10},
      {R"({"warnBelowGb":-1,"blockBelowGb":0})", 0, -1},
  };
  for (const auto& c : cases) {
    // The access value follows an empty tier list, so only access varies between cases.
    AppConfig cfg = parse_ok(kHead + R"([],"access":)" + c.access + "}");
    EXPECT_EQ(cfg.access.block_below_gb, c.block) << c.access;
    EXPECT_EQ(cfg.access.warn_below_gb, c.warn) << c.access;
  }
}

// The three tier forms: a short array with just maxRamGb and model, whose missing id, label and
// extras come back empty; an object with named keys; and the full five-element array [maxRamGb,
// model, extras, id, label]. The error table shows that a one-element array is rejected.
TEST(AppConfigReader, TierForms) {
  AppConfig c = parse_ok(kHead + R"([[7, "llama3.2:1b"],)"
                                 R"({"label":"L","model":"m","maxRamGb":6.5,"id":"i",)"
                                 R"("extraModels":["a","b"]},)"
                                 R"([0,"x",["y"],"",""]]})");
  ASSERT_EQ(c.ollama_tiers.size(), 3u);
  const Tier& a = c.ollama_tiers[0];
  EXPECT_EQ(a.max_ram_gb, 7);
  EXPECT_EQ(a.model, "llama3.2:1b");
  EXPECT_TRUE(a.extra_models.empty());
  EXPECT_EQ(a.id, "");
  EXPECT_EQ(a.label, "");
  const Tier& b = c.ollama_tiers[1];
  EXPECT_EQ(b.max_ram_gb, 6.5);
  EXPECT_EQ(b.extra_models, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(b.id, "i");
  EXPECT_EQ(b.label, "L");
  EXPECT_EQ(c.ollama_tiers[2].extra_models, (std::vector<std::string>{"y"}));
}

// The whole document may also be an array, read by position: productName, dataDirName,
// ollamaTiers, extraModels, then access, itself in array form.
TEST(AppConfigReader, WholeDocumentAsArray) {
  AppConfig c = parse_ok(R"(["P", "D", [[24, "m", [], "id", "L"]], ["e"], [1, 2]])");
  EXPECT_EQ(c.product_name, "P");
  EXPECT_EQ(c.data_dir_name, "D");
  ASSERT_EQ(c.ollama_tiers.size(), 1u);
  EXPECT_EQ(c.ollama_tiers[0].label, "L");
  EXPECT_EQ(c.extra_models, (std::vector<std::string>{"e"}));
  EXPECT_EQ(c.access.block_below_gb, 1);
  EXPECT_EQ(c.access.warn_below_gb, 2);
}

TEST(AppConfigReader, UnknownKeysAtEveryLevelAreSkipped) {
  // Skipped text is checked as JSON, but a skipped escape only for its hex digits.
  const std::string junk =
      R"({"a":[1,-2.5e-3,{"b":null,"c":[true,false,[]]}],"d":"\u00e1\"\\","e":"\udc00\ud800"})";
  // The junk is placed before the required fields and inside a tier. Skipping it must end exactly
  // at the comma that follows, or the next key would be misread.
  AppConfig c = parse_ok(R"({"zz":)" + junk + R"(,"productName":"P","dataDirName":"D",)" +
                         R"("ollamaTiers":[{"maxRamGb":7,"q":)" + junk + R"(,"model":"m"}],)" +
                         R"("access":{"x":null,"warnBelowGb":12,"y":[[[]]]},"w":"v"})");
  EXPECT_EQ(c.product_name, "P");
  ASSERT_EQ(c.ollama_tiers.size(), 1u);
  EXPECT_EQ(c.ollama_tiers[0].model, "m");
  EXPECT_EQ(c.access.warn_below_gb, 12);
}

TEST(AppConfigReader, StringEscapesAndWhiteSpace) {
  AppConfig c = parse_ok(
      " \r\n\t{ \"productName\" : \"Est\\u00e1ndar \\ud83d\\ude00 \\\"q\\\"\\n\\/\" ,"
      "\"dataDirName\":\"Máximo\", \"ollamaTiers\" : [ ] } \n\t ");
  EXPECT_EQ(c.product_name, "Estándar \xF0\x9F\x98\x80 \"q\"\n/");
  EXPECT_EQ(c.data_dir_name, "Máximo");
}

TEST(AppConfigReader, ErrorsNameTheFaultAndItsPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      // Records.
      {"{}", "missing field `productName` at line 1 column 2"},
      {R"({"dataDirName":"D","ollamaTiers":[]})",
       "missing field `productName` at line 1 column 36"},
      {R"({"productName":"P","dataDirName":"D"})",
       "missing field `ollamaTiers` at line 1 column 37"},
      {"{\n  \"productName\": \"P\",\n  \"dataDirName\": \"D\"\n}",
       "missing field `ollamaTiers` at line 4 column 1"},
      {kHead + R"([{"model":"m"}]})", "missing field `maxRamGb` at line 1 column 65"},
      {R"({"productName":"P","productName":"Q"})",
       "duplicate field `productName` at line 1 column 32"},
      {kHead + R"([{"maxRamGb":1,"model":"m","id":"a","id":"b"}]})",
       "duplicate field `id` at line 1 column 91"},
      {kHead + "[[7]]}",
       "invalid length 1, expected struct Tier with 5 elements at line 1 column 55"},
      {kHead + "[[]]}",
       "invalid length 0, expected struct Tier with 5 elements at line 1 column 54"},
      {R"(["P","D"])",
       "invalid length 2, expected struct AppConfig with 5 elements at line 1 column 9"},
      {kHead + R"([[7,"m",[],"i","l",1]]})", "trailing characters at line 1 column 71"},
      {kHead + R"([],"access":[1,2,3]})", "trailing characters at line 1 column 69"},
      {kHead + R"([],"access":[1,2,]})", "trailing comma at line 1 column 69"},
      // Types.
      {kHead + R"(["x"]})", "invalid type: string \"x\", expected struct Tier at line 1 column 55"},
      {R"("x")", "invalid type: string \"x\", expected struct AppConfig at line 1 column 3"},
      {kHead + R"([],"access":1})",
       "invalid type: integer `1`, expected struct AccessPolicy at line 1 column 64"},
      {kHead + R"([],"access":null})",
       "invalid type: null, expected struct AccessPolicy at line 1 column 67"},
      {R"({"productName":null})", "invalid type: null, expected a string at line 1 column 19"},
      {R"({"productName":5})", "invalid type: integer `5`, expected a string at line 1 column 16"},
      {R"({"productName":-7})",
       "invalid type: integer `-7`, expected a string at line 1 column 17"},
      {R"({"productName":7.5})",
       "invalid type: floating point `7.5`, expected a string at line 1 column 18"},
      {R"({"productName":true})",
       "invalid type: boolean `true`, expected a string at line 1 column 19"},
      {R"({"productName":[1]})", "invalid type: sequence, expected a string at line 1 column 15"},
      {R"({"productName":{}})", "invalid type: map, expected a string at line 1 column 15"},
      {kHead + R"([{"maxRamGb":"7"}]})",
       "invalid type: string \"7\", expected f64 at line 1 column 67"},
      {kHead + R"([{"maxRamGb":null}]})", "invalid type: null, expected f64 at line 1 column 68"},
      {kHead + R"([],"extraModels":"x"})",
       "invalid type: string \"x\", expected a sequence at line 1 column 71"},
      {kHead + R"([],"extraModels":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 70"},
      {kHead + "null}", "invalid type: null, expected a sequence at line 1 column 55"},
      {kHead + "{}}", "invalid type: map, expected a sequence at line 1 column 51"},
      // The text itself.
      {"", "EOF while parsing a value at line 1 column 0"},
      {kHead + "[]} x", "trailing characters at line 1 column 56"},
      {kHead + "[]}\n\n  {}", "trailing characters at line 3 column 3"},
      {R"({"productName" "P"})", "expected `:` at line 1 column 16"},
      {R"({"productName":"P",})", "trailing comma at line 1 column 20"},
      {R"({"productName":"P" "dataDirName"})", "expected `,` or `}` at line 1 column 20"},
      {R"({"productName":"P")", "EOF while parsing an object at line 1 column 18"},
      {R"({"productName":"P)", "EOF while parsing a string at line 1 column 17"},
      {R"({"productName":"a\qb"})", "invalid escape at line 1 column 19"},
      {R"({"productName":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 22"},
      {R"({"productName":"\ud800x"})", "unexpected end of hex escape at line 1 column 23"},
      {"{\"productName\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
      {R"({"productName":1e400})", "number out of range at line 1 column 20"},
      {"{\"productName\":\"a\xff\"}", "invalid unicode code point at line 1 column 19"},
      {"{\"productName\":\"P\",\"x\xc3\":1}", "invalid unicode code point at line 1 column 23"},
      {R"({"productName":01})", "invalid number at line 1 column 17"},
      {R"({7:1})", "key must be a string at line 1 column 2"},
      {R"({"x":[1,]})", "expected value at line 1 column 9"},
      {R"({"x":{"a":1,}})", "key must be a string at line 1 column 13"},
      {R"({"x":nul})", "expected ident at line 1 column 9"},
      {kHead + "[[7 \"m\"]]}", "expected `,` or `]` at line 1 column 56"},
  };
  // ASSERT_FALSE ends the whole test at the first text that unexpectedly parses. Every message,
  // including its position, must match exactly, so rewording an error breaks this table.
  for (const auto& c : cases) {
    auto r = parse_app_config(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// The product name is expected both as productName and as dataDirName. The extras apply only to
// the two tiers marked big.
struct Expected {
  std::string name;
  std::vector<std::string> big_tier_extras;  // of the tiers "completo" and "maximo"
};

// Checks a compiled-in document twice: once as data through the reader, and once as text through
// nlohmann's ordered_json, which keeps the document's own key order for the later key checks.
void expect_document(std::string_view text, const Expected& e) {
  AppConfig c = parse_ok(std::string(text));
  EXPECT_EQ(c.product_name, e.name);
  EXPECT_EQ(c.data_dir_name, e.name);
  EXPECT_TRUE(c.extra_models.empty());
  EXPECT_EQ(c.access.block_below_gb, 7);
  EXPECT_EQ(c.access.warn_below_gb, 13);
  struct Row {
    double max;
    std::string model, id, label;
    bool big;
  };
  // Four tiers in document order. The last has maxRamGb 0, and only the last two carry the
  // document's big-tier extras.
  const std::vector<Row> rows = {
      {7, "llama3.2:1b", "liviano", "Liviano", false},
      {13, "llama3.2:3b", "estandar", "Estándar", false},
      {24, "llama3.2:3b", "completo", "Completo", true},
      {0, "llama3.1:8b", "maximo", "Máximo", true},
  };
  ASSERT_EQ(c.ollama_tiers.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Tier& t = c.ollama_tiers[i];
    EXPECT_EQ(t.max_ram_gb, rows[i].max);
    EXPECT_EQ(t.model, rows[i].model);
    EXPECT_EQ(t.id, rows[i].id);
    EXPECT_EQ(t.label, rows[i].label);
    EXPECT_EQ(t.extra_models, rows[i].big ? e.big_tier_extras : std::vector<std::string>{});
  }

  // The text: two-space indents, keys in declared order, integers, a line feed at the end.
  auto doc = nlohmann::ordered_json::parse(text);
  // Re-serializing with an indent of 2 plus a final line feed must reproduce the text byte for
  // byte. Any other spacing, key order or number form fails here. Since dump escapes no non-ASCII
  // by default, the labels must hold raw UTF-8 such as "Máximo".
  EXPECT_EQ(doc.dump(2) + "\n", text);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"productName", "dataDirName", "ollamaTiers",
                                            "extraModels", "access"}));
  for (auto& tier : doc["ollamaTiers"]) {
    std::vector<std::string> tier_keys;
    for (auto& [k, v] : tier.items()) tier_keys.push_back(k);
    EXPECT_EQ(tier_keys,
              (std::vector<std::string>{"maxRamGb", "model", "extraModels", "id", "label"}));
    // A text that writes 7.0 would survive the dump comparison, because it dumps back as 7.0. Only
    // this check forces integers.
    EXPECT_TRUE(tier["maxRamGb"].is_number_integer());
  }
  EXPECT_TRUE(doc["access"]["blockBelowGb"].is_number_integer());
  // The comparison of the keys list covers only the top level and the tiers; this check fixes the
  // key order inside access.
  EXPECT_EQ(doc["access"].begin().key(), "blockBelowGb");
}

TEST(AppConfigDocuments, FirstProgram) {
  // This document gives the big tiers no extra models.
  expect_document(launcher::appconfig_flormeta_json(), {"Flormeta", {}});
}
TEST(AppConfigDocuments, SecondProgram) {
  // Here both big tiers, "completo" and "maximo", carry "moondream".
  expect_document(launcher::appconfig_brisvana_json(), {"Brisvana", {"moondream"}});
}
TEST(AppConfigDocuments, ThirdProgram) {
  expect_document(launcher::appconfig_tolvenia_json(), {"Tolvenia", {}});
}

// Two calls return the same object, so the compiled document is parsed at most once and callers
// share one reference. The loaded document is the first program's.
TEST(AppConfigLoad, CompiledDocumentIsParsedOnceAndShared) {
  const AppConfig& a = launcher::load_app_config();
  const AppConfig& b = launcher::load_app_config();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.product_name, "Flormeta");
  EXPECT_EQ(launcher::product().invalid_config, "appconfig.json invalido");
}

// In the threadsafe style, the dying statement runs in a freshly started copy of the test binary.
// The anchored pattern requires the output to be exactly the given prefix, a colon and space, the
// reader's error, and one line feed, with column 36 traced as in the error table.
TEST(AppConfigLoadDeathTest, InvalidDocumentEndsTheProcessWithTheReadersError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(launcher::parse_app_config_or_end(R"({"dataDirName":"D","ollamaTiers":[]})",
                                                 "appconfig.json inválido"),
               "^appconfig\\.json inválido: missing field `productName` at line 1 column 36\n$");
}

}  // namespace
