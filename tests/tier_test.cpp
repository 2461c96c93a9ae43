// Hardware tier, memory gate, profile files, and the text forms they write.
#include "main/tier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "main/app_config.h"
#include "main/appconfig_documents.h"
#include "main/paths.h"
#include "main/text_forms.h"
#include "platform/fs.h"
#include "platform/memory.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using launcher::AccessPolicy;
using launcher::Tier;
using testing_support::EnvGuard;
using testing_support::read_text;
using testing_support::TempDir;

namespace {

// Used both as a measured amount and as a bound: every comparison with NaN is false, which is what
// the NaN cases rely on.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class TierTest : public ::testing::Test {
 protected:
  // APPDATA points at the temporary folder so logs and profile files land inside it; both override
  // variables are cleared so a value in the runner's environment cannot change a gate.
  void SetUp() override {
    env_.set("APPDATA", dir_.path().string());
    env_.unset("QUIMBREL_ALLOW_LOW_RAM");
    env_.unset("FLORMETA_ALLOW_LOW_RAM");
  }
  // The memory source is process-wide, so it is reset after each test and no later test sees this
  // test's amount.
  void TearDown() override { platform::set_memory_source(nullptr); }
  static void set_ram(double gib) {
    platform::set_memory_source([gib] { return gib; });
  }
  // Drops the final line feed, then takes the text after the last remaining one: "a\nb\n" gives
  // "b", and an empty or missing log gives "".
  std::string last_log_line() const {
    std::string log = read_text(dir_.path() / "Flormeta" / "logs" / "ollama.log");
    if (!log.empty()) log.pop_back();
    return log.substr(log.rfind('\n') == std::string::npos ? 0 : log.rfind('\n') + 1);
  }
  fs::path engine() const { return dir_.path() / "Flormeta" / "ollama"; }

  // Members are destroyed in reverse, so env_ restores APPDATA and the override variables before
  // dir_ removes the folder.
  TempDir dir_;
  EnvGuard env_;
};

TEST_F(TierTest, CompiledConfigurationByMemory) {
  struct Case {
    double ram;
    const char* id;
    const char* gate;
    const char* log;
  };
  // Tier bounds exclude themselves: 6.9 gets the lightest tier and 7.0 the next; the log rounds to
  // one decimal, so 12.99 is logged as 13.0 while it stays in the lower tier. A NaN measure
  // matches no bounded tier, so the last tier is taken, and its gate lets it through.
  const std::vector<Case> cases = {
      {6.9, "liviano", "block", "perfil Liviano (6.9 GB RAM) modelo=llama3.2:1b extras=[]"},
      {7.0, "estandar", "warn", "perfil Estándar (7.0 GB RAM) modelo=llama3.2:3b extras=[]"},
      {12.99, "estandar", "warn", "perfil Estándar (13.0 GB RAM) modelo=llama3.2:3b extras=[]"},
      {13.0, "completo", "ok", "perfil Completo (13.0 GB RAM) modelo=llama3.2:3b extras=[]"},
      {23.9, "completo", "ok", "perfil Completo (23.9 GB RAM) modelo=llama3.2:3b extras=[]"},
      {24.0, "maximo", "ok", "perfil Máximo (24.0 GB RAM) modelo=llama3.1:8b extras=[]"},
      {256.0, "maximo", "ok", "perfil Máximo (256.0 GB RAM) modelo=llama3.1:8b extras=[]"},
      // A failed measure: the first tier with a positive bound, never blocked.
      {0.0, "liviano", "ok", "perfil Liviano (0.0 GB RAM) modelo=llama3.2:1b extras=[]"},
      {kNaN, "maximo", "ok", "perfil Máximo (NaN GB RAM) modelo=llama3.1:8b extras=[]"},
  };
  for (const auto& c : cases) {
    set_ram(c.ram);
    Tier t = launcher::choose_tier();
    EXPECT_EQ(t.id, c.id) << c.ram;
    EXPECT_EQ(launcher::ram_gate(c.ram), c.gate) << c.ram;
    // choose_tier logs each choice, so the last log line belongs to this iteration's call.
    EXPECT_EQ(last_log_line(), c.log) << c.ram;
  }
}

TEST_F(TierTest, SecondProgramsDocument) {
  // The second program's document brings its own tier list and access policy; its extras start at
  // the third tier, unlike the compiled tiers, which have none.
  auto cfg = launcher::parse_app_config(launcher::appconfig_brisvana_json());
  ASSERT_TRUE(cfg.ok());
  struct Case {
    double ram;
    const char* id;
    const char* model;
    std::vector<std::string> extras;
    const char* gate;
  };
  const std::vector<Case> cases = {
      {6.9, "liviano", "llama3.2:1b", {}, "block"},
      {7.5, "estandar", "llama3.2:3b", {}, "warn"},
      {16.0, "completo", "llama3.2:3b", {"moondream"}, "ok"},
      {23.9, "completo", "llama3.2:3b", {"moondream"}, "ok"},
      {24.0, "maximo", "llama3.1:8b", {"moondream"}, "ok"},
  };
  for (const auto& c : cases) {
    set_ram(c.ram);
    Tier t = launcher::choose_tier(cfg->ollama_tiers);
    EXPECT_EQ(t.id, c.id) << c.ram;
    EXPECT_EQ(t.model, c.model) << c.ram;
    EXPECT_EQ(t.extra_models, c.extras) << c.ram;
    // The gate here uses the document's access policy instead of the compiled one.
    EXPECT_EQ(launcher::ram_gate(c.ram, cfg->access), c.gate) << c.ram;
  }
  // Checked once outside the loop with a nonempty extras list, to show that each extra name is
  // logged in quotes.
  set_ram(16.0);
  launcher::choose_tier(cfg->ollama_tiers);
  EXPECT_EQ(last_log_line(),
            "perfil Completo (16.0 GB RAM) modelo=llama3.2:3b extras=[\"moondream\"]");
}

TEST_F(TierTest, OtherTierLists) {
  set_ram(64.0);
  // Only a catch-all tier, with empty id and label.
  Tier t = launcher::choose_tier({Tier{0, "m:1", {"e"}, "", ""}});
  // With an empty id the tier is returned with id "auto", and an empty label is replaced by the
  // model name, which the log line shows too.
  EXPECT_EQ(t.id, "auto");
  EXPECT_EQ(t.label, "m:1");
  EXPECT_EQ(last_log_line(), "perfil m:1 (64.0 GB RAM) modelo=m:1 extras=[\"e\"]");

  // No tier matches and the last one has a bound: the last one all the same.
  t = launcher::choose_tier({Tier{8, "a", {}, "a", "A"}, Tier{16, "b", {}, "b", "B"}});
  EXPECT_EQ(t.id, "b");

  // Bounds that are negative or not a number never match.
  set_ram(1.0);
  // At 1.0 GB the bounds -1 and NaN both fail, 2 matches, and its empty id still becomes "auto"
  // although it has a bound.
  t = launcher::choose_tier({Tier{-1, "neg", {}, "neg", ""}, Tier{kNaN, "nan", {}, "nan", ""},
                             Tier{2, "two", {}, "", ""}});
  EXPECT_EQ(t.model, "two");
  EXPECT_EQ(t.id, "auto");

  // No tiers at all: the built-in one.
  t = launcher::choose_tier(std::vector<Tier>{});
  EXPECT_EQ(t.model, "llama3.2:3b");
  EXPECT_EQ(t.id, "estandar");
  EXPECT_EQ(t.label, "Estándar");
  EXPECT_TRUE(t.extra_models.empty());
  EXPECT_EQ(t.max_ram_gb, 0);
  // The built-in tier has a bound of 0 and is logged with the measured 1.0.
  EXPECT_EQ(last_log_line(), "perfil Estándar (1.0 GB RAM) modelo=llama3.2:3b extras=[]");
}

TEST_F(TierTest, GateThresholds) {
  struct Case {
    AccessPolicy access;
    double ram;
    const char* gate;
  };
  // Each policy is {block_below_gb, warn_below_gb}. A zero, negative or NaN bound behaves as the
  // compiled 7 or 13: {0,13} blocks at 6.99, {7,-1} warns at 12.9, {NaN,NaN} blocks at 6 and warns
  // at 12. A measure of -1 or NaN passes. With {20,10}, 15 blocks, since the block bound is
  // checked on its own.
  const std::vector<Case> cases = {
      {{0, 13}, 6.99, "block"}, {{0, 13}, 7.0, "warn"},       {{7, -1}, 12.9, "warn"},
      {{7, -1}, 13.0, "ok"},    {{kNaN, kNaN}, 6.0, "block"}, {{kNaN, kNaN}, 12.0, "warn"},
      {{4, 8}, 6.0, "warn"},    {{4, 8}, 3.9, "block"},       {{7, 13}, -1.0, "ok"},
      {{7, 13}, kNaN, "ok"},    {{20, 10}, 15.0, "block"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launcher::ram_gate(c.ram, c.access), c.gate)
        << c.access.block_below_gb << "/" << c.access.warn_below_gb << " at " << c.ram;
  }
}

TEST_F(TierTest, LowMemoryOverrides) {
  struct Case {
    std::optional<std::string> family, product;
    const char* gate;
  };
  // Accepted values after trimming, Unicode white space included: 1, yes, on and true in any
  // letter case. A single letter, 2, an empty value, an inner space or bytes that are not valid
  // UTF-8 block. Either variable alone can allow: the other saying no does not undo it.
  const std::vector<Case> cases = {
      {std::nullopt, " Yes ", "ok"},
      {std::nullopt, "y", "block"},
      {std::nullopt, "2", "block"},
      {std::nullopt, "", "block"},
      {std::nullopt, "1", "ok"},
      {std::nullopt, "\tOn\n", "ok"},
      {std::nullopt, "\xC2\xA0true\xE3\x80\x80", "ok"},  // Unicode spaces trimmed too
      {std::nullopt, "1 1", "block"},
      {std::nullopt, "yes\xff", "block"},  // not valid UTF-8
      {"TRUE", "no", "ok"},
      {"no", "1", "ok"},
      {"0", std::nullopt, "block"},
  };
  for (const auto& c : cases) {
    // A fresh guard per case, so each case's variables are undone before the next, back to the
    // unset state SetUp left.
    EnvGuard env;
    if (c.family) env.set("QUIMBREL_ALLOW_LOW_RAM", *c.family);
    if (c.product) env.set("FLORMETA_ALLOW_LOW_RAM", *c.product);
    EXPECT_EQ(launcher::ram_gate(4.0), c.gate)
        << c.family.value_or("-") << " / " << c.product.value_or("-");
  }
  EnvGuard env;
  env.set("BRISVANA_ALLOW_LOW_RAM", "1");  // another product's variable
  EXPECT_EQ(launcher::ram_gate(4.0), "block");
}

TEST_F(TierTest, ProfileFiles) {
  struct Case {
    Tier tier;
    double ram;
    std::string profile;
  };
  // Keys are written sorted with two-space indents, strings are escaped so a quote or backslash
  // gains a backslash, ramGb takes the shortest form and null for NaN, and access is the gate on
  // the measured amount, so 6.5 blocks whatever the tier's bound.
  const std::vector<Case> cases = {
      {Tier{7, "llama3.2:1b", {}, "liviano", "Liviano"}, 16.0,
       "{\n  \"access\": \"ok\",\n  \"extraModels\": [],\n  \"id\": \"liviano\",\n"
       "  \"label\": \"Liviano\",\n  \"model\": \"llama3.2:1b\",\n  \"ramGb\": 16.0\n}"},
      {Tier{0, "llama3.1:8b", {"moondream"}, "maximo", "Máximo"}, 0.0,
       "{\n  \"access\": \"ok\",\n  \"extraModels\": [\n    \"moondream\"\n  ],\n"
       "  \"id\": \"maximo\",\n  \"label\": \"Máximo\",\n  \"model\": \"llama3.1:8b\",\n"
       "  \"ramGb\": 0.0\n}"},
      {Tier{0, "m", {"a", "b\"c"}, "i", "Est\\u"}, 6.5,
       "{\n  \"access\": \"block\",\n  \"extraModels\": [\n    \"a\",\n    \"b\\\"c\"\n  ],\n"
       "  \"id\": \"i\",\n  \"label\": \"Est\\\\u\",\n  \"model\": \"m\",\n  \"ramGb\": 6.5\n}"},
      {Tier{0, "m", {}, "i", "l"}, kNaN,
       "{\n  \"access\": \"ok\",\n  \"extraModels\": [],\n  \"id\": \"i\",\n  \"label\": \"l\",\n"
       "  \"model\": \"m\",\n  \"ramGb\": null\n}"},
      {Tier{0, "m", {}, "i", "l"}, 15.531105041503906,
       "{\n  \"access\": \"ok\",\n  \"extraModels\": [],\n  \"id\": \"i\",\n  \"label\": \"l\",\n"
       "  \"model\": \"m\",\n  \"ramGb\": 15.531105041503906\n}"},
  };
  for (const auto& c : cases) {
    set_ram(c.ram);
    launcher::write_active_profile(c.tier);
    EXPECT_EQ(read_text(engine() / "active_profile.json"), c.profile);
    EXPECT_EQ(read_text(engine() / "active_model.txt"), c.tier.model + "\n");
  }
  // Rewritten whole: a shorter model leaves nothing of a longer one.
  launcher::write_active_profile(Tier{0, "llama3.1:8b", {}, "x", "x"});
  // The model is 11 bytes plus the line feed, 12 in all.
  EXPECT_EQ(read_text(engine() / "active_model.txt").size(), 12u);
}

TEST_F(TierTest, ProfileGateReadsTheOverrideAgain) {
  // At 4.0 GB the compiled gate blocks; the second write, after the override is set, must reflect
  // it, so the gate is evaluated again on each write.
  set_ram(4.0);
  Tier t{7, "m", {}, "i", "l"};
  launcher::write_active_profile(t);
  EXPECT_NE(read_text(engine() / "active_profile.json").find("\"access\": \"block\""),
            std::string::npos);
  env_.set("FLORMETA_ALLOW_LOW_RAM", "yes");
  launcher::write_active_profile(t);
  EXPECT_NE(read_text(engine() / "active_profile.json").find("\"access\": \"ok\""),
            std::string::npos);
}

TEST_F(TierTest, UnwritableEngineFolderIsIgnored) {
  // A plain file sits where the engine folder goes, so the profile files cannot be created; the
  // call must return without throwing and leave that file as it was.
  fs::create_directories(dir_.path() / "Flormeta");
  ASSERT_TRUE(platform::write_file(engine(), "a file in the way").ok());
  set_ram(16.0);
  launcher::write_active_profile(Tier{0, "m", {}, "i", "l"});
  EXPECT_EQ(read_text(engine()), "a file in the way");
}

TEST(TextForms, ShortestDouble) {
  struct Case {
    double v;
    const char* text;
  };
  // Whole numbers keep ".0"; 2 to the 53rd and 1.234e15 print in full, 1e16 and above switch to an
  // exponent, as do values like 1.5e-7, while 0.00001 stays plain; exponents carry no plus sign or
  // padding.
  const std::vector<Case> cases = {
      {16.0, "16.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {15.5, "15.5"},
      {-2.25, "-2.25"},
      {1.0 / 3, "0.3333333333333333"},
      {0.00001, "0.00001"},
      {1.5e-7, "1.5e-7"},
      {9007199254740992.0, "9007199254740992.0"},
      {1.234e15, "1234000000000000.0"},
      {1e16, "1e16"},
      {1e17, "1e17"},
      {1.25e21, "1.25e21"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) EXPECT_EQ(launcher::shortest_double(c.v), c.text) << c.text;
}

TEST(TextForms, OneDecimalAndBlockedMessage) {
  struct Case {
    double v;
    const char* text;
  };
  // 0.25 is exact and ties to the even digit, giving 0.2; 0.35 lies just below itself in binary,
  // giving 0.3; -1.25 ties the same way as 0.25.
  const std::vector<Case> cases = {
      {6.9, "6.9"},  {6.95, "7.0"},  // 6.95 is a little above 6.95 in binary
      {0.25, "0.2"}, {0.35, "0.3"},   {12.99, "13.0"}, {16.0, "16.0"},
      {0.0, "0.0"},  {-1.25, "-1.2"}, {kNaN, "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(launcher::one_decimal(c.v), c.text) << c.text;
  // The measured amount appears with one decimal.
  EXPECT_EQ(launcher::blocked_message(6.5),
            "Este equipo no cumple el mínimo. Se midieron 6.5 GB de RAM y se necesitan al "
            "menos 8 GB.");
}

TEST(TextForms, QuotedList) {
  struct Case {
    std::vector<std::string> names;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{}, "[]"},
      {{"moondream"}, "[\"moondream\"]"},
      {{"a", "b"}, "[\"a\", \"b\"]"},
      {{"x\"y\\z\n\t'"}, "[\"x\\\"y\\\\z\\n\\t'\"]"},
      {{std::string("\0\x01\x7f", 3)}, "[\"\\0\\u{1}\\u{7f}\"]"},
      {{"Máximo"}, "[\"Máximo\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(launcher::quoted_list(c.names), c.text) << c.text;
}

TEST(TextForms, TrimWhiteSpace) {
  // Vertical tab and form feed count as white space too, and inner spaces are kept.
  EXPECT_EQ(launcher::trim_white_space(" \t\r\n yes \x0b\x0c"), "yes");
  EXPECT_EQ(launcher::trim_white_space("\xE2\x80\x83"
                                       "a b"
                                       "\xE2\x80\xA8"),
            "a b");
  EXPECT_EQ(launcher::trim_white_space("   "), "");
  EXPECT_EQ(launcher::trim_white_space("á"), "á");
}

}  // namespace
