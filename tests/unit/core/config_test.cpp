#include "core/config.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "support/temp_dir.h"

namespace quendra::core {
namespace {

namespace fs = std::filesystem;

using quendra::testing::TempDir;

TEST(DecodeConfig, EmptyObjectYieldsExactlyTheDefaults) {
  auto r = DecodeConfig("{}");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.config, DefaultConfig());
  EXPECT_EQ(r.config.session.language, "en");
  EXPECT_EQ(r.config.session.sample_rate, 16000);
  EXPECT_EQ(r.config.session.channels, 1);
  EXPECT_EQ(r.config.ingest.project_id, "default");
  EXPECT_FALSE(r.config.session.system_audio_enabled);
}

TEST(DecodeConfig, EveryKeyIsRead) {
  auto r = DecodeConfig(R"({
    "session": {"language": "de", "mic_device": "fakemic", "system_audio_enabled": true,
                "sample_rate": 48000, "channels": 2, "debug_audio": true},
    "ingest": {"websocket_url": "ws://a", "realtime_websocket_url": "wss://b",
               "auth_token": "tok", "project_id": "p1", "results_url": "https://r",
               "api_base_url": "https://api", "session_cookie": "ignored"}})");
  ASSERT_TRUE(r.ok()) << r.error;
  const auto& s = r.config.session;
  const auto& i = r.config.ingest;
  EXPECT_EQ(s, (SessionConfig{"de", "fakemic", true, 48000, 2, true}));
  EXPECT_EQ(i.websocket_url, "ws://a");
  EXPECT_EQ(i.realtime_url, "wss://b");
  EXPECT_EQ(i.auth_token, "tok");
  EXPECT_EQ(i.project_id, "p1");
  EXPECT_EQ(i.results_url, "https://r");
  EXPECT_EQ(i.api_base_url, "https://api");
  EXPECT_EQ(i.session_cookie, "") << "the cookie is never read from the file";
}

struct DecodeCase {
  const char* name;
  const char* json;
  Config want;
};

Config With(void (*edit)(Config&)) {
  Config c = DefaultConfig();
  edit(c);
  return c;
}

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, DecodesOverDefaults) {
  auto r = DecodeConfig(GetParam().json);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.config, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTable,
    ::testing::Values(
        DecodeCase{"ZerosAndEmptyProjectRestored",
                   R"({"session":{"sample_rate":0,"channels":0},"ingest":{"project_id":""}})",
                   DefaultConfig()},
        DecodeCase{"EmptyLanguageStaysEmpty", R"({"session":{"language":""}})",
                   With([](Config& c) { c.session.language = ""; })},
        DecodeCase{"OnlyIngestKeepsSessionDefaults", R"({"ingest":{"auth_token":"t"}})",
                   With([](Config& c) { c.ingest.auth_token = "t"; })},
        DecodeCase{"OnlySessionKeepsIngestDefaults", R"({"session":{"mic_device":"m"}})",
                   With([](Config& c) { c.session.mic_device = "m"; })},
        DecodeCase{"NegativeNumbersAreNotCorrected",
                   R"({"session":{"sample_rate":-8000,"channels":-2}})",
                   With([](Config& c) {
                     c.session.sample_rate = -8000;
                     c.session.channels = -2;
                   })},
        DecodeCase{"UnknownKeysIgnored", R"({"other":1,"session":{"colour":"red"}})",
                   DefaultConfig()},
        DecodeCase{"NullKeepsTheDefault",
                   R"({"session":null,"ingest":{"project_id":null,"auth_token":null}})",
                   DefaultConfig()},
        DecodeCase{"NullDocument", "null", DefaultConfig()},
        DecodeCase{"LastDuplicateWins", R"({"session":{"language":"fr","language":"it"}})",
                   With([](Config& c) { c.session.language = "it"; })},
        DecodeCase{"FalseReplacesTrueDefaultsToo", R"({"session":{"system_audio_enabled":false}})",
                   DefaultConfig()}),
    [](const auto& tc) { return std::string(tc.param.name); });

struct ErrorCase {
  const char* name;
  const char* json;
  const char* error_contains;
};

class DecodeErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DecodeErrors, AnswersTheDecoderErrorAndTheZeroRecord) {
  auto r = DecodeConfig(GetParam().json);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error.find(GetParam().error_contains), std::string::npos) << r.error;
  EXPECT_EQ(r.config, ZeroConfig());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeErrors,
    ::testing::Values(
        ErrorCase{"StringForInt", R"({"session":{"sample_rate":"16000"}})",
                  "cannot unmarshal string into field session.sample_rate of type int"},
        ErrorCase{"FractionForInt", R"({"session":{"channels":1.5}})",
                  "cannot unmarshal number 1.5 into field session.channels of type int"},
        ErrorCase{"HugeInt", R"({"session":{"sample_rate":99999999999}})",
                  "cannot unmarshal number 99999999999"},
        ErrorCase{"NumberForString", R"({"ingest":{"auth_token":5}})",
                  "cannot unmarshal number into field ingest.auth_token of type string"},
        ErrorCase{"StringForBool", R"({"session":{"debug_audio":"yes"}})",
                  "cannot unmarshal string into field session.debug_audio of type bool"},
        ErrorCase{"ScalarForSection", R"({"session":5})",
                  "cannot unmarshal number into field session of type object"},
        ErrorCase{"ArrayDocument", "[1,2]", "cannot unmarshal array"},
        ErrorCase{"Truncated", R"({"session":{)", "syntax error"},
        ErrorCase{"TrailingGarbage", R"({} x)", "syntax error"},
        ErrorCase{"NotJson", "hello", "syntax error"}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(ZeroConfig, IsAllZero) {
  Config z = ZeroConfig();
  EXPECT_EQ(z.session.language, "");
  EXPECT_EQ(z.session.sample_rate, 0);
  EXPECT_EQ(z.session.channels, 0);
  EXPECT_EQ(z.ingest.project_id, "");
}

TEST(LoadConfig, ExplicitPathIsReadAndDecoded) {
  TempDir dir;
  auto p = dir.Write("c.json", R"({"session":{"language":"sv"}})");
  base::LogCapture logs;
  auto r = LoadConfigFrom(p.c_str(), std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.config.session.language, "sv");
  EXPECT_TRUE(logs.Lines().empty()) << "an explicit path logs nothing";
}

TEST(LoadConfig, ExplicitPathIsCleanedAndMayBeRelative) {
  TempDir dir;
  dir.Write("sub/c.json", R"({"ingest":{"project_id":"x"}})");
  auto cwd = fs::current_path();
  fs::current_path(dir.path());
  auto r = LoadConfigFrom("./sub/../sub//c.json", std::nullopt);
  fs::current_path(cwd);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.config.ingest.project_id, "x");
}

TEST(LoadConfig, MissingExplicitFileIsTheSystemErrorWithNoFallback) {
  TempDir dir;
  // A bundled config exists, but an explicit path never falls back to it.
  dir.Write("Resources/configs/production.json", "{}");
  auto exe = dir.path() / "bin" / "quendra";
  auto r = LoadConfigFrom("/nonexistent/config.json", exe);
  EXPECT_EQ(r.error, "open /nonexistent/config.json: No such file or directory");
  EXPECT_EQ(r.config, ZeroConfig());
}

TEST(LoadConfig, DirectoryIsAReadError) {
  TempDir dir;
  auto r = LoadConfigFrom(dir.path().c_str(), std::nullopt);
  EXPECT_EQ(r.error, "read " + dir.path().string() + ": Is a directory");
}

TEST(LoadConfig, EmptyFile) {
  TempDir dir;
  auto p = dir.Write("empty.json", "");
  auto r = LoadConfigFrom(p.c_str(), std::nullopt);
  EXPECT_EQ(r.error, "config is empty");
  EXPECT_EQ(r.config, ZeroConfig());
}

TEST(LoadConfig, BundledConfigIsFoundFromTheExecutableFolder) {
  TempDir dir;
  dir.Write("Resources/configs/production.json", R"({"session":{"channels":2}})");
  auto exe = dir.path() / "bin" / "quendra";
  for (const char* env : {static_cast<const char*>(nullptr), ""}) {
    base::LogCapture logs;
    auto r = LoadConfigFrom(env, exe);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.config.session.channels, 2);
    std::string want = (dir.path() / "Resources/configs/production.json").string();
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{"Using bundled config: " + want});
  }
}

TEST(LoadConfig, NothingFoundAnswersDefaultsAndLogsOnce) {
  TempDir dir;
  for (const char* env : {static_cast<const char*>(nullptr), ""}) {
    for (auto exe : {std::optional<fs::path>(dir.path() / "bin" / "quendra"),
                     std::optional<fs::path>()}) {
      base::LogCapture logs;
      auto r = LoadConfigFrom(env, exe);
      ASSERT_TRUE(r.ok()) << r.error;
      EXPECT_EQ(r.config, DefaultConfig());
      EXPECT_EQ(logs.Lines(), std::vector<std::string>{"No config found, using defaults"});
    }
  }
}

TEST(LoadConfig, BundledSyntaxErrorIsReported) {
  TempDir dir;
  dir.Write("Resources/configs/production.json", "{");
  auto r = LoadConfigFrom(nullptr, dir.path() / "bin" / "quendra");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.config, ZeroConfig());
}

TEST(DecodeConfig, InvalidUtf8InAStringReadsAsReplacementCharacters) {
  auto r = DecodeConfig("{\"session\":{\"mic_device\":\"USB \xff\xc3 Mic\"},"
                        "\"ingest\":{\"auth_token\":\"t\xe2\x82\"}}");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.config.session.mic_device, "USB \uFFFD\uFFFD Mic");
  EXPECT_EQ(r.config.ingest.auth_token, "t\uFFFD\uFFFD");
}

TEST(LoadConfig, OversizedOrEndlessFileIsRefused) {
  TempDir dir;
  const std::string big = "{\"session\":{\"language\":\"" + std::string(2 << 20, 'a') + "\"}}";
  auto p = dir.Write("big.json", big);
  auto r = LoadConfigFrom(p.c_str(), std::nullopt);
  EXPECT_EQ(r.error, "read " + p.string() + ": config larger than 1048576 bytes");
  EXPECT_EQ(r.config, ZeroConfig());

  r = LoadConfigFrom("/dev/zero", std::nullopt);
  EXPECT_EQ(r.error, "read /dev/zero: config larger than 1048576 bytes");
}

}  // namespace
}  // namespace quendra::core
