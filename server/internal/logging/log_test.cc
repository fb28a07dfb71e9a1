/*
 * Tests the logging path from a Logger call, through redaction, to the written JSON line. Capture
 * builds that chain around a sink that stores the lines in memory, and the tests compare either
 * the raw text, where field order and escaping matter, or the values parsed back from it. The last
 * test swaps the process-wide logger and has to put the earlier one back.
 */
#include "server/internal/logging/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server/internal/logging/json_handler.h"
#include "server/internal/logging/redacting_handler.h"

namespace ostrel::logging {
namespace {

// Collects the lines the JSON handler writes, behind the redacting handler,
// exactly as the server's installed logger does.
struct Capture {
  // Held only while the sink appends. The tests read lines without it, so they must read after
  // their log calls have returned.
  std::mutex mu;
  std::vector<std::string> lines;

  // The sink keeps a plain pointer to this Capture, so the Capture must stay in place and outlive
  // the loggers made from it.
  Logger MakeLogger(Level level = Level::kDebug) {
    Sink sink = [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
    return Logger(std::make_shared<RedactingHandler>(std::make_shared<JsonHandler>(sink, level)));
  }

  // For tests that log once. With nothing captured it returns null after the failed expectation,
  // because back() on an empty vector is undefined.
  nlohmann::json Only() {
    EXPECT_EQ(lines.size(), 1u);
    if (lines.empty()) return {};
    const std::string& l = lines.back();
    EXPECT_EQ(l.back(), '\n');
    EXPECT_EQ(l.find('\n'), l.size() - 1) << "one line per record: " << l;
    return nlohmann::json::parse(l);  // throws on invalid JSON
  }
};

TEST(RedactingHandlerTest, RedactsSecretLookingKeys) {
  struct Case {
    std::string key;
    bool redacted;
  };
  // Keys match by substring after trimming and lower-casing: "keyword" is hidden because it
  // contains "key", while "monitor_id" contains none of the listed words.
  const Case cases[] = {
      {"Password", true},      {" api_key ", true},  {"keyword", true},
      {"refresh_token", true}, {"session_id", true}, {"X-Authorization-Header", true},
      {"db_dsn", true},        {"set-cookie", true}, {"credentials", true},
      {"client_secret", true}, {"JWT", true},        {"monitor_id", false},
      {"error", false},        {"user", false},      {"path", false},
  };
  for (const Case& c : cases) {
    Capture cap;
    cap.MakeLogger().Info("m", {{c.key, "s3cr3t"}});
    nlohmann::json j = cap.Only();
    ASSERT_TRUE(j.contains(c.key)) << c.key;  // keys are never changed
    EXPECT_EQ(j[c.key] == "[redacted]", c.redacted) << c.key;
    EXPECT_EQ(cap.lines[0].find("s3cr3t") == std::string::npos, c.redacted) << c.key;
  }
}

TEST(RedactingHandlerTest, RedactsValuesOfEveryKind) {
  Capture cap;
  // The key is tested before the kind of value, so the number 42 and the five-second duration are
  // replaced by text too.
  cap.MakeLogger().Info(
      "m", {{"key", 42}, {"token_ttl", std::chrono::seconds(5)}, {"monitor_id", 7}, {"error", Error::New("boom")}});
  nlohmann::json j = cap.Only();
  EXPECT_EQ(j["key"], "[redacted]");
  EXPECT_EQ(j["token_ttl"], "[redacted]");
  EXPECT_EQ(j["monitor_id"], 7);
  EXPECT_EQ(j["error"], "boom");
}

TEST(RedactingHandlerTest, GroupsAreRedactedInsideAndAsAWhole) {
  Capture cap;
  Logger log = cap.MakeLogger();
  // "req" is not a secret key, so its members are cleaned one by one. "credentials" contains
  // "credential", so the whole group becomes one string, harmless user included.
  log.Info("m", {Group("req", {{"user", "ann"}, {"password", "pw1"}}), Group("credentials", {{"user", "bob"}})});
  nlohmann::json j = cap.Only();
  EXPECT_EQ(j["req"], (nlohmann::json{{"user", "ann"}, {"password", "[redacted]"}}));
  EXPECT_EQ(j["credentials"], "[redacted]");
}

TEST(RedactingHandlerTest, BoundAttrsAndGroupsAreCleanedToo) {
  Capture cap;
  // With passes its attributes to the wrapped handler at once, so they must be cleaned while
  // binding. WithGroup must return a redacting handler again, or the token logged afterwards would
  // appear in clear.
  Logger log = cap.MakeLogger().With({{"api_key", "k"}, {"component", "a\nb"}}).WithGroup("http");
  log.Info("m", {{"token", "t"}, {"status", 200}});
  nlohmann::json j = cap.Only();
  EXPECT_EQ(j["api_key"], "[redacted]");
  EXPECT_EQ(j["component"], "a\\nb");
  EXPECT_EQ(j["http"], (nlohmann::json{{"token", "[redacted]"}, {"status", 200}}));
}

TEST(SanitizeLogStringTest, EscapesAndReplacesControlCharacters) {
  struct Case {
    std::string in, want;
  };
  // The explicit length 5 keeps the zero byte, at which a plain C string would end. The truncated
  // sequence gives two replacement marks, one for each of its bytes.
  const Case cases[] = {
      {"a\nb", "a\\nb"},
      {"a\r\tb", "a\\r\\tb"},
      {"bell\a", "bell?"},
      {std::string("nul\0x", 5), "nul?x"},
      {"del\x7f", "del?"},
      {"c1\xC2\x85", "c1?"},           // U+0085
      {"caf\xC3\xA9", "caf\xC3\xA9"},  // é kept
      {"raw\xFF", "raw\xEF\xBF\xBD"},  // invalid byte
      {"trunc\xE2\x82", "trunc\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x80\xA8", "\xE2\x80\xA8"},  // U+2028 is not a control character
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeLogString(c.in), c.want) << c.in;
}

TEST(JsonHandlerTest, MessageStaysOneLineAndValidJson) {
  Capture cap;
  cap.MakeLogger().Warn(std::string("a\nb\a\xFF", 5), {{"error", Error::New(std::string("bad\n\xC3\x28 \"x\"\x01"))}});
  ASSERT_EQ(cap.lines.size(), 1u);
  // The sanitiser turns the line feed into a backslash and an n, and the JSON writer doubles that
  // backslash, so the raw line holds two and the parsed text one.
  EXPECT_NE(cap.lines[0].find("\"msg\":\"a\\\\nb?\xEF\xBF\xBD\""), std::string::npos) << cap.lines[0];
  nlohmann::json j = cap.Only();
  EXPECT_EQ(j["msg"], "a\\nb?\xEF\xBF\xBD");
  // Error texts are not sanitised, but the writer still escapes them.
  EXPECT_EQ(j["error"], "bad\n\xEF\xBF\xBD( \"x\"\x01");
}

TEST(JsonHandlerTest, WritesFieldsInOrderWithTypedValues) {
  Capture cap;
  Time t = Time::FromUnix(1700000000, 5000);
  cap.MakeLogger().Info("starting", {{"version", "1.0.0"},
                                     {"port", 3001},
                                     {"big", uint64_t{18446744073709551615u}},
                                     {"ok", true},
                                     {"ratio", 0.5},
                                     {"elapsed", std::chrono::milliseconds(1500)},
                                     {"at", t},
                                     Group("empty", {}),
                                     {"html", "<a&b>"}});
  const std::string& line = cap.lines.at(0);
  EXPECT_EQ(line.substr(0, 9), R"({"time":")");
  std::string tail = line.substr(line.find(R"(,"level")"));
  // 1500 ms is written as 1,500,000,000 ns, 5000 ns past the second as .000005, and the empty
  // group leaves no field at all.
  EXPECT_EQ(tail, R"(,"level":"INFO","msg":"starting","version":"1.0.0","port":3001,"big":18446744073709551615,)"
                  R"("ok":true,"ratio":0.5,"elapsed":1500000000,"at":"2023-11-14T22:13:20.000005Z","html":"<a&b>"})"
                  "\n");
  std::string time = nlohmann::json::parse(line)["time"];
  auto parsed = Time::ParseRfc3339(time);
  ASSERT_TRUE(parsed.ok()) << time;
  EXPECT_NE(time.find('.'), std::string::npos) << "fractional seconds: " << time;
  EXPECT_LT(std::abs(Time::Now().Sub(*parsed).count()), int64_t{60} * 1000000000);
}

TEST(JsonHandlerTest, LevelsFilterAndAreNamed) {
  Capture cap;
  Logger log = cap.MakeLogger(Level::kWarn);
  log.Debug("d");
  log.Info("i");
  log.Warn("w");
  log.Error("e");
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(cap.lines[0])["level"], "WARN");
  EXPECT_EQ(nlohmann::json::parse(cap.lines[1])["level"], "ERROR");
}

TEST(DefaultLoggerTest, SetDefaultRoutesPackageFunctions) {
  auto cap = std::make_shared<Capture>();
  auto before = Default();
  SetDefault(std::make_shared<Logger>(cap->MakeLogger(Level::kInfo)));
  Debug("hidden");
  Info("shown", {{"password", "p"}});
  // Restored before the checks, so that no later test logs through a sink pointing to a freed
  // Capture.
  SetDefault(before);
  nlohmann::json j = cap->Only();
  EXPECT_EQ(j["msg"], "shown");
  EXPECT_EQ(j["password"], "[redacted]");
}

}  // namespace
}  // namespace ostrel::logging
