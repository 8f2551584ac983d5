/*
 * Exercises DecodeConfig and LoadConfigFrom. DecodeConfig turns JSON text into a result with ok(),
 * error, config and unknown_keys, and the values it decodes are laid over DefaultConfig.
 * LoadConfigFrom takes an explicit path (nullptr or empty means none) and an optional executable
 * path. With no explicit path it falls back to Resources/configs/production.json under the parent
 * of the executable's folder, and otherwise to the defaults. Every failure answers an error text
 * and ZeroConfig, not the defaults. LogCapture collects the log lines each load writes, and
 * TempDir supplies the scratch files.
 */
#include "core/config.h"

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "support/temp_dir.h"

namespace quendra::core {
namespace {

namespace fs = std::filesystem;

using quendra::testing::TempDir;

// Decoding "{}" must equal DefaultConfig exactly; the checks pin the default values themselves:
// "en", 16000 Hz, 1 channel, project "default", system audio off.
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

// The file key realtime_websocket_url fills the realtime_url field, and a session_cookie in the
// file is never taken.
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
  // The aggregate is positional, in the same order as the session keys in the JSON above.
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

// With applies one edit to DefaultConfig, so each table row states only how it differs. A plain
// function pointer is taken, so only captureless lambdas fit.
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

// Zero sample_rate and channels and an empty project_id fall back to their defaults, but an empty
// language stays empty and negative numbers are kept. A null section or value keeps the default, a
// whole null document gives the defaults, and the last of two duplicate keys wins.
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
                   R"({"session":{"sample_rate":-8000,"channels":-2}})", With([](Config& c) {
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

// error_contains is a substring the error text must include; the full text is not compared.
struct ErrorCase {
  const char* name;
  const char* json;
  const char* error_contains;
};

class DecodeErrors : public ::testing::TestWithParam<ErrorCase> {};

// Any decoding failure yields ZeroConfig rather than the defaults, so a caller cannot mistake a
// failure for an empty file of settings.
TEST_P(DecodeErrors, AnswersTheDecoderErrorAndTheZeroRecord) {
  auto r = DecodeConfig(GetParam().json);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error.find(GetParam().error_contains), std::string::npos) << r.error;
  EXPECT_EQ(r.config, ZeroConfig());
}

// The rows cover wrong JSON types, a fraction or an out-of-range value for an int (99999999999 is
// past the int range), a scalar where a section object belongs, a non-object document, and syntax
// errors. Text left after a complete object counts as a syntax error.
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

// ZeroConfig differs from DefaultConfig in every checked field: an empty language and project, and
// a zero rate and zero channels.
TEST(ZeroConfig, IsAllZero) {
  Config z = ZeroConfig();
  EXPECT_EQ(z.session.language, "");
  EXPECT_EQ(z.session.sample_rate, 0);
  EXPECT_EQ(z.session.channels, 0);
  EXPECT_EQ(z.ingest.project_id, "");
}

// Reading an explicit path writes no log line; the "Using bundled config" line belongs to the
// fallback alone.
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
  // The relative path with ".", ".." and a doubled slash is resolved against the working
  // directory. The working directory is restored before any assertion, so a failed ASSERT cannot
  // leave it changed for later tests.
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
  // The error has the form "open <path>: " plus the system's message. No fallback happens, even
  // though a bundled file exists beside the executable.
  auto r = LoadConfigFrom("/nonexistent/config.json", exe);
  EXPECT_EQ(r.error, "open /nonexistent/config.json: No such file or directory");
  EXPECT_EQ(r.config, ZeroConfig());
}

// Only a regular file is read: a folder, a FIFO with no writer (which a
// blocking open would wait on for good) or an endless device is refused at
// once. A link to a regular file is read through.
TEST(LoadConfig, AnythingButARegularFileIsRefused) {
  TempDir dir;
  const std::string fifo = (dir.path() / "fifo.json").string();
  // The FIFO is created with owner read and write and no writer is ever opened.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {dir.str(), fifo, std::string("/dev/zero")}) {
    auto r = LoadConfigFrom(path.c_str(), std::nullopt);
    // Refusals start with "read", unlike the "open" error for a missing file.
    EXPECT_EQ(r.error, "read " + path + ": not a regular file");
    EXPECT_EQ(r.config, ZeroConfig());
  }
  const auto target = dir.Write("real.json", R"({"session":{"language":"sv"}})");
  const auto link = dir.path() / "link.json";
  fs::create_symlink(target, link);
  auto r = LoadConfigFrom(link.c_str(), std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.config.session.language, "sv");
}

// An empty file has its own error, "config is empty", and answers ZeroConfig.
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
  // nullptr and an empty text both mean no explicit path. The bundled file is then used and logged
  // once with its full path.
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
  // All four combinations lack a bundled file: either there is no file in the folder or there is
  // no executable path. Each answers the defaults with ok() true and logs one line.
  for (const char* env : {static_cast<const char*>(nullptr), ""}) {
    for (auto exe :
         {std::optional<fs::path>(dir.path() / "bin" / "quendra"), std::optional<fs::path>()}) {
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
  // A bundled file that fails to parse is an error with ZeroConfig; it does not fall through to
  // the defaults.
  auto r = LoadConfigFrom(nullptr, dir.path() / "bin" / "quendra");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.config, ZeroConfig());
}

// A decoding error says which file it is about: the path first, then the
// decoder's own text.
TEST(LoadConfig, DecodeErrorsNameTheFile) {
  TempDir dir;
  // Both a syntax error and a type error are checked; the expected text is built from
  // DecodeConfig's own error for the same input.
  for (const char* text : {"{", R"({"session":{"sample_rate":"fast"}})"}) {
    const auto p = dir.Write("c.json", text);
    const std::string decoder = DecodeConfig(text).error;
    ASSERT_FALSE(decoder.empty());
    EXPECT_EQ(LoadConfigFrom(p.c_str(), std::nullopt).error, p.string() + ": " + decoder);
  }
}

// unknown_keys lists unknown keys inside the known sections first, then unknown top-level keys,
// each group in byte order of the raw key. A bare name such as Mic_2-b is left as it is; any other
// key, even one with é, is quoted, with quotes, newlines and U+202E escaped.
TEST(DecodeConfig, UnknownKeysAreListedByPathAndChangeNothing) {
  struct Case {
    const char* json;
    std::vector<std::string> unknown;
  } cases[] = {
      {R"({"ingest":{"api_base_ur":"http://127.0.0.1:9"}})", {"ingest.api_base_ur"}},
      {R"({"sesion":{"language":"de"},"session":{"colour":"red","sample_rate":16000}})",
       {"session.colour", "sesion"}},
      // The cookie exists only at run time; the file cannot set it.
      {R"({"ingest":{"session_cookie":"c","ingest":{}}})",
       {"ingest.ingest", "ingest.session_cookie"}},
      // Only the key of an unknown object is named, not what it holds.
      {R"({"extra":{"a":1,"b":{"c":2}}})", {"extra"}},
      {R"({"session":{"language":"en"},"ingest":{"project_id":"default"}})", {}},
      {R"({"session":null,"ingest":null})", {}},
      // A part that is not a plain name is quoted: a top-level key with a dot
      // in it never reads as the nested setting.
      {R"({"ingest.api_base_url":"x","ingest":{"api_base_ur":"y"}})",
       {"ingest.api_base_ur", "\"ingest.api_base_url\""}},
      {R"({"session":{"a b":1,"":2,"say \"hi\"":3,"Mic_2-b":4}})",
       {"session.\"\"", "session.Mic_2-b", "session.\"a b\"", "session.\"say \\\"hi\\\"\""}},
      {R"({"k\u202eyek":1,"line\nbreak":2,"caf\u00e9":3})",
       {"\"caf\u00e9\"", "\"k\\u202eyek\"", "\"line\\nbreak\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = DecodeConfig(c.json);
    ASSERT_TRUE(r.ok()) << r.error;
    // Every row decodes to the defaults, so unknown keys never alter a known setting.
    EXPECT_EQ(r.config, DefaultConfig());
    EXPECT_EQ(r.unknown_keys, c.unknown);
  }
}

// A misspelt key would otherwise leave the default in its place without a
// word (a misspelt api_base_url: the production backend).
TEST(LoadConfig, WarnsOncePerUnknownKeyAndStillLoads) {
  TempDir dir;
  // The misspelt api_base_ur leaves api_base_url at its default "", while the correctly spelt
  // realtime key still applies. The "sesion" object contributes one line for itself, none for its
  // contents.
  const auto p = dir.Write("c.json", R"({"ingest":{"api_base_ur":"http://127.0.0.1:9",
    "realtime_websocket_url":"ws://127.0.0.1:9/ws"},"sesion":{"language":"de\n"},
    "ingest.api_base_url":"http://127.0.0.1:9","\u202etxt.exe":1})");
  base::LogCapture logs;
  auto r = LoadConfigFrom(p.c_str(), std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.config.ingest.api_base_url, "");
  EXPECT_EQ(r.config.ingest.realtime_url, "ws://127.0.0.1:9/ws");
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{
                "Ignoring unknown config key ingest.api_base_ur in " + p.string(),
                "Ignoring unknown config key \"ingest.api_base_url\" in " + p.string(),
                "Ignoring unknown config key sesion in " + p.string(),
                "Ignoring unknown config key \"\\u202etxt.exe\" in " + p.string(),
            }));
}

// A file of very many unknown keys still loads; the log names the first
// twenty and counts the rest.
TEST(LoadConfig, ManyUnknownKeysAreCountedNotListed) {
  TempDir dir;
  // Each key is k plus a six-digit number starting at 100000, so byte order matches numeric order
  // and the first twenty named keys are k100000 to k100019.
  std::string text = R"({"session":{"language":"sv")";
  for (int i = 0; i < 5000; ++i)
    text += ",\"k" + std::to_string(100000 + i) + "\":" + std::to_string(i);
  const auto p = dir.Write("c.json", text + "}}");
  base::LogCapture logs;
  auto r = LoadConfigFrom(p.c_str(), std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.config.session.language, "sv");
  const auto lines = logs.Lines();
  // Twenty named lines plus one summary make 21; the summary counts the other 5000 - 20 = 4980.
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines.front(), "Ignoring unknown config key session.k100000 in " + p.string());
  EXPECT_EQ(lines[19], "Ignoring unknown config key session.k100019 in " + p.string());
  EXPECT_EQ(lines.back(), "Ignoring 4980 more unknown config keys in " + p.string());
}

TEST(DecodeConfig, InvalidUtf8InAStringReadsAsReplacementCharacters) {
  // Each invalid byte here becomes one U+FFFD: the lone \xff and \xc3 give two, and both bytes of
  // the cut \xe2\x82 sequence give two more.
  auto r = DecodeConfig(
      "{\"session\":{\"mic_device\":\"USB \xff\xc3 Mic\"},"
      "\"ingest\":{\"auth_token\":\"t\xe2\x82\"}}");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.config.session.mic_device, "USB \uFFFD\uFFFD Mic");
  EXPECT_EQ(r.config.ingest.auth_token, "t\uFFFD\uFFFD");
}

TEST(LoadConfig, OversizedFileIsRefused) {
  TempDir dir;
  // 2 << 20 is 2097152 letters, past the 1048576-byte limit. The file is refused before decoding,
  // with a "read" error and ZeroConfig.
  const std::string big = "{\"session\":{\"language\":\"" + std::string(2 << 20, 'a') + "\"}}";
  auto p = dir.Write("big.json", big);
  auto r = LoadConfigFrom(p.c_str(), std::nullopt);
  EXPECT_EQ(r.error, "read " + p.string() + ": file larger than 1048576 bytes");
  EXPECT_EQ(r.config, ZeroConfig());
}

}  // namespace
}  // namespace quendra::core
