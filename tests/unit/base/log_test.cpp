#include "base/log.h"

#include <regex>
#include <spdlog/sinks/stdout_sinks.h>

#include <gtest/gtest.h>

#include "base/log_capture.h"

namespace quendra::base {
namespace {

TEST(Log, LinesCarryTheDateTimePrefix) {
  LogCapture logs;
  Log("session {} started with {} speakers", "abc", 2);
  LogLine("plain line");
  const auto full = logs.FullLines();
  ASSERT_EQ(full.size(), 2u);
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(full[0], prefix)) << full[0];
  EXPECT_EQ(full[0].substr(20), "session abc started with 2 speakers");
  EXPECT_EQ(full[1].substr(20), "plain line");
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"session abc started with 2 speakers",
                                                    "plain line"}));
  EXPECT_TRUE(logs.Contains("abc started"));
  EXPECT_FALSE(logs.Contains("stopped"));
  logs.Clear();
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(Log, CaptureRestoresStandardErrorAndSeesOnlyItsOwnLines) {
  {
    LogCapture first;
    Log("first");
  }
  auto sinks = Logger()->sinks();
  ASSERT_EQ(sinks.size(), 1u);
  EXPECT_NE(std::dynamic_pointer_cast<spdlog::sinks::stderr_sink_mt>(sinks[0]), nullptr);

  LogCapture second;
  Log("second");
  EXPECT_EQ(second.Lines(), std::vector<std::string>{"second"});
}

}  // namespace
}  // namespace quendra::base
