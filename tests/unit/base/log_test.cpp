/*
 * Exercises the logging front end. Log formats with braces and LogLine writes its text as given,
 * and each becomes one line behind a date and time prefix. LogCapture puts itself in as the
 * logger's sink and puts the standard error sink back when destroyed. LogText and Quote render
 * arbitrary values so that line breaks, control bytes and bidirectional characters never reach the
 * log raw, and they cut long values at kLogTextMax bytes. The standard error test calls
 * DrainStandardOutputs before reading, the same wait the process makes at its end.
 */
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "base/log_output.h"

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
  // The prefix "YYYY/MM/DD HH:MM:SS " is 4+1+2+1+2+1+2+1+2+1+2+1 = 20 characters, so substr(20)
  // leaves just the message.
  EXPECT_EQ(full[0].substr(20), "session abc started with 2 speakers");
  EXPECT_EQ(full[1].substr(20), "plain line");
  // Lines() gives the same messages as FullLines() but without the prefix.
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{"session abc started with 2 speakers", "plain line"}));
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
  // Once first is destroyed the logger is back to a single sink, the standard error OutputSink, so
  // a capture leaves nothing of itself behind.
  auto sinks = Logger()->sinks();
  ASSERT_EQ(sinks.size(), 1u);
  EXPECT_NE(std::dynamic_pointer_cast<OutputSink>(sinks[0]), nullptr);

  LogCapture second;
  Log("second");
  // The line logged under the earlier, destroyed capture does not show up here.
  EXPECT_EQ(second.Lines(), std::vector<std::string>{"second"});
}

// The process's own log, as the program writes it: whole lines with the
// date and time, on standard error, there once the end of the process has
// waited for them.
TEST(Log, LinesReachStandardError) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  // Standard error now writes into the pipe. The test's own copy of the write end is closed, so
  // once the saved descriptor is put back no writer remains and the read loop below ends at end of
  // file instead of blocking.
  ASSERT_EQ(::dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
  ::close(fds[1]);
  Log("to standard error {}", 1);
  LogLine("and a second line");
  // Waits for pending lines to reach descriptor 2 while it still points at the pipe. The result is
  // checked only after standard error is restored, so a failure message goes to the real one.
  const bool drained = DrainStandardOutputs();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_TRUE(drained);

  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  // regex_match has to cover the whole text, so it proves that exactly two newline-ended lines
  // were written and nothing else.
  EXPECT_TRUE(std::regex_match(
      text, std::regex(stamp + "to standard error 1\n" + stamp + "and a second line\n")))
      << text;
}

// Each case: the text, its LogText form, and its Quote form (Go's %q).
TEST(LogText, EscapedOrQuotedNoValueCanForgeALineOrDriveATerminal) {
  struct Case {
    std::string in, text, quoted;
  };
  const Case cases[] = {
      {"plain text, 'quoted' \\ and \u00e9\u20ac\U0001F600",
       "plain text, 'quoted' \\ and \u00e9\u20ac\U0001F600",
       "\"plain text, 'quoted' \\\\ and \u00e9\u20ac\U0001F600\""},
      {"a\nb\rc\td", "a\\nb\\rc\\td", "\"a\\nb\\rc\\td\""},
      {"x\n2026/01/01 00:00:00 forged", "x\\n2026/01/01 00:00:00 forged",
       "\"x\\n2026/01/01 00:00:00 forged\""},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m", "\"\\x1b[31mred\\x1b[0m\""},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f", "\"nul\\x00del\\x7f\""},
      {"\a\b\f\v", "\\x07\\x08\\x0c\\x0b", "\"\\a\\b\\f\\v\""},
      {"nel\u0085csi\u009b", "nel\\u0085csi\\u009b", "\"nel\\u0085csi\\u009b\""},
      {"ls\u2028ps\u2029", "ls\\u2028ps\\u2029", "\"ls\\u2028ps\\u2029\""},
      // Bidirectional controls would reorder the rest of the line on screen.
      {"key\u202Etxt.exe", "key\\u202etxt.exe", "\"key\\u202etxt.exe\""},
      {"\u061C\u200E\u200F\u202A\u202B\u202C\u202D",
       "\\u061c\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d",
       "\"\\u061c\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d\""},
      {"\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069",
       "\"\\u2066\\u2067\\u2068\\u2069\""},
      // Their neighbours are ordinary text and stay as they are.
      {"\u061B\u200D\u2029\u2065\u206A", "\u061B\u200D\\u2029\u2065\u206A",
       "\"\u061B\u200D\\u2029\u2065\u206A\""},
      {"bad\xff\xc3", "bad\\xff\\xc3", "\"bad\\xff\\xc3\""},
      {"say \"hi\"", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"  ", "  ", "\"  \""},
      {"", "", "\"\""},
  };
  for (const Case& c : cases) {
    // PrintToString shows the input with its control bytes escaped, so a failure message stays
    // readable.
    EXPECT_EQ(LogText(c.in), c.text) << testing::PrintToString(c.in);
    EXPECT_EQ(Quote(c.in), c.quoted) << testing::PrintToString(c.in);
  }
}

TEST(LogText, CapsLongTextAtACharacterBoundary) {
  // 200 << 20 is 209715200, the byte count the note reports; only the first kLogTextMax bytes are
  // kept.
  const std::string big(200 << 20, 'x');  // a 200 MiB transcript
  const std::string shown = LogText(big);
  EXPECT_EQ(shown, std::string(kLogTextMax, 'x') + "...[209715200 bytes]");

  // A two-byte character straddling the cut is left out whole.
  std::string text(kLogTextMax - 1, 'y');
  // The é takes bytes kLogTextMax-1 and kLogTextMax, so a cut at kLogTextMax would split it. It is
  // dropped whole, and the note still reports the full kLogTextMax+5 bytes.
  text += "\u00e9tail";
  EXPECT_EQ(LogText(text),
            std::string(kLogTextMax - 1, 'y') + "...[" + std::to_string(text.size()) + " bytes]");
  // Text of exactly kLogTextMax bytes is not cut and gets no note.
  EXPECT_EQ(LogText(std::string(kLogTextMax, 'z')), std::string(kLogTextMax, 'z'));
}

TEST(Quote, CutsLikeLogTextWithTheNoteAfterTheQuote) {
  const std::string big(kLogTextMax + 50, 'x');
  // The kept part is quoted, and the size note follows the closing quote, outside it.
  EXPECT_EQ(Quote(big), "\"" + std::string(kLogTextMax, 'x') + "\"...[" +
                            std::to_string(big.size()) + " bytes]");
  std::string text(kLogTextMax - 1, 'y');
  text += "\u00e9";
  EXPECT_EQ(Quote(text), "\"" + std::string(kLogTextMax - 1, 'y') + "\"...[" +
                             std::to_string(text.size()) + " bytes]");
}

}  // namespace
}  // namespace quendra::base
