// Header rules, cookies and content sniffing.

#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "server/http.h"
#include "server/internal.h"

namespace quendra::server {
namespace {

// Set replaces all values under a key and Add appends one more. Both match names without regard to
// case and store the canonical spelling, so "x-request-id" and "X-REQUEST-ID" share the key
// "X-Request-Id". Entries holds one pair per value, which is why one Set and two Adds give three
// entries. Get on an absent name returns an empty string.
TEST(HeadersTest, NamesAreCaseInsensitiveAndCanonical) {
  Headers h;
  EXPECT_TRUE(h.Set("content-type", "text/html"));
  EXPECT_TRUE(h.Add("x-request-id", "1"));
  EXPECT_TRUE(h.Add("X-REQUEST-ID", "2"));
  EXPECT_EQ(h.Get("Content-Type"), "text/html");
  EXPECT_EQ(h.Values("x-Request-Id"), (std::vector<std::string>{"1", "2"}));
  ASSERT_EQ(h.Entries().size(), 3u);
  EXPECT_EQ(h.Entries()[0].first, "Content-Type");
  EXPECT_EQ(h.Entries()[1].first, "X-Request-Id");
  // Set on a key that holds two values leaves only the new one.
  EXPECT_TRUE(h.Set("X-Request-Id", "3"));
  EXPECT_EQ(h.Values("X-Request-Id"), (std::vector<std::string>{"3"}));
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("Missing"), "");
}

// Each refused case has a CR, LF or NUL, an empty name, or a name with a space or colon. Both Set
// and Add must return false, and the entry made before must survive unchanged.
TEST(HeadersTest, LineBreaksAndNulAreRefused) {
  base::LogCapture logs;
  struct Case {
    std::string name;
    std::string value;
  };
  const std::vector<Case> refused = {
      {"X-A", "v\r\nSet-Cookie: a=b"},
      {"X-A", "v\nx"},
      {"X-A", "v\rx"},
      {"X-A", std::string("v\0x", 3)},
      {"X-A\r\nB", "v"},
      {"", "v"},
      {"X A", "v"},
      {"X:A", "v"},
  };
  for (const auto& c : refused) {
    Headers h;
    // Only the valid name "X-A" is reused for the earlier entry. Every other name in the table is
    // invalid, so its earlier entry goes under the valid "X-Keep", where a refused call must not
    // touch it.
    EXPECT_TRUE(h.Set(c.name == "X-A" ? "X-A" : "X-Keep", "old"));
    EXPECT_FALSE(h.Set(c.name, c.value)) << c.name << "=" << c.value;
    EXPECT_FALSE(h.Add(c.name, c.value)) << c.name << "=" << c.value;
    // A refused Set leaves the earlier value alone.
    EXPECT_EQ(h.Entries().size(), 1u);
    EXPECT_EQ(h.Entries()[0].second, "old");
  }
  // The refused names carried CR/LF, so each captured log line is then checked for a newline.
  EXPECT_TRUE(logs.Contains("refused header"));
  // The logged name cannot break the log line either.
  for (const std::string& line : logs.Lines()) EXPECT_EQ(line.find('\n'), std::string::npos);
  Headers ok;
  // A tab and a plain space inside a value pass, unlike the CR, LF and NUL bytes refused above.
  EXPECT_TRUE(ok.Set("X-Tab", "a\tb c"));
}

// What the server's own log lines show of a raw name or path: control bytes
// and the backslash as \xNN, bidirectional controls as \uNNNN (they would
// reorder the rest of the line on screen), everything else as it is.
TEST(PrintableTest, NoValueCanBreakOrReorderALine) {
  // Each case pairs a raw input with its escaped text; for example, "\r\n" becomes the eight
  // characters "\x0d\x0a". U+200D and U+2070 come through as they are, so not every code point
  // near the bidirectional range is escaped.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"X-Name", "X-Name"},
      {"a\r\nb\tc", "a\\x0d\\x0ab\\x09c"},
      {std::string("nul\0del\x7f\\", 9), "nul\\x00del\\x7f\\x5c"},
      {"X-\u202Egnp.exe", "X-\\u202egnp.exe"},
      {"\u061C\u200E\u200F\u202A\u202D\u2066\u2069",
       "\\u061c\\u200e\\u200f\\u202a\\u202d\\u2066\\u2069"},
      {"caf\u00e9 \u200D \u2070", "caf\u00e9 \u200D \u2070"},
      // A bidirectional control cut short is bytes like any other.
      {"a\xE2\x80", "a\xE2\x80"},
  };
  // PrintToString shows the input with escapes, so a failure message cannot itself break a line.
  for (const Case& c : cases) EXPECT_EQ(Printable(c.in), c.out) << ::testing::PrintToString(c.in);
}

// Each dash-separated word gets an upper-case first letter and lower-case rest, so "HX-REQUEST"
// becomes "Hx-Request". A name with a space is returned unchanged.
TEST(HeadersTest, CanonicalKey) {
  EXPECT_EQ(CanonicalHeaderKey("sec-websocket-key"), "Sec-Websocket-Key");
  EXPECT_EQ(CanonicalHeaderKey("HX-REQUEST"), "Hx-Request");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
}

// Only name, value and path are set; every other field keeps its default, so String emits just
// those unless a test sets more.
Cookie Named(std::string name, std::string value, std::string path = {}) {
  Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.path = std::move(path);
  return c;
}

TEST(CookieTest, SetCookieText) {
  Cookie c = Named("quendra_you_speaker", "S2", "/");
  c.max_age = 31536000;
  c.same_site = SameSite::kLax;
  EXPECT_EQ(c.String(), "quendra_you_speaker=S2; Path=/; Max-Age=31536000; SameSite=Lax");

  // The value has a space, so it is quoted, and its semicolon and double quote are dropped: a
  // b;c"d becomes "a bcd". The path loses its semicolon as well, giving "/xy". A negative max_age
  // is written as Max-Age=0, and Expires is written in HTTP date form.
  Cookie d = Named("quendra.sid", "a b;c\"d", "/x;y");
  d.http_only = true;
  d.secure = true;
  d.max_age = -1;
  d.expires = std::chrono::system_clock::from_time_t(784111777);
  EXPECT_EQ(
      d.String(),
      "quendra.sid=\"a bcd\"; Path=/xy; Expires=Sun, 06 Nov 1994 08:49:37 GMT; Max-Age=0; HttpOnly; Secure");

  // An invalid or empty name makes String return an empty string instead of a malformed header.
  EXPECT_EQ(Named("bad name", "v").String(), "");
  EXPECT_EQ(Named("", "v").String(), "");
}

// Leading whitespace is skipped, so "\n  <html" still counts as HTML. "<divider>" shows that a tag
// prefix such as "<div" must end there, and "<span" is not one of the HTML openings. JSON and
// empty input fall back to text/plain. A NUL byte in otherwise unrecognised data gives
// application/octet-stream.
TEST(SniffTest, TypesFromTheFirstBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"\n  <html lang=\"en\">", "text/html; charset=utf-8"},
      {"<div id=\"x\">", "text/html; charset=utf-8"},
      {"<!-- note -->", "text/html; charset=utf-8"},
      {"<span>x</span>", "text/plain; charset=utf-8"},
      {"<divider>", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"{\"a\":1}", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {std::string("\x89PNG\r\n\x1a\n\0\0", 10), "image/png"},
      {"GIF89a....", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "audio/wave"},
      {std::string("\x1f\x8b\x08\0", 4), "application/x-gzip"},
      {std::string("ab\0cd", 5), "application/octet-stream"},
  };
  for (const auto& [data, type] : cases) EXPECT_EQ(DetectContentType(data), type) << data;
}

// The cases cover both sides of the epoch, a leap day in a year divisible by 400, a leap day in an
// ordinary leap year and the day after it, and century years that are not leap years.
TEST(HttpDateTest, FormatsAndParsesBack) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
      {1709251200, "Fri, 01 Mar 2024 00:00:00 GMT"}, {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},
      {4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"}, {7263261296, "Sat, 01 Mar 2200 12:34:56 GMT"},
  };
  for (const auto& [secs, text] : cases) {
    const system_clock::time_point t{seconds(secs)};
    EXPECT_EQ(HttpDate(t), text) << secs;
    // Parts of a second are dropped (toward zero, as to_time_t does).
    if (secs >= 0) {
      EXPECT_EQ(HttpDate(t + std::chrono::milliseconds(999)), text) << secs;
    }
    // Parsing must give back the exact whole-second time point, so format and parse round-trip.
    EXPECT_EQ(ParseHttpDate(text), t) << text;
  }
}

// Known codes give their reason phrase, and an unassigned code such as 299 gives an empty string.
TEST(StatusTextTest, KnownAndUnknown) {
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(StatusText(299), "");
}

}  // namespace
}  // namespace quendra::server
