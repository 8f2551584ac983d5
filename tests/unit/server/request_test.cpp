// Query, form, multipart and cookie parsing of a request, and the URL helpers.

#include <gtest/gtest.h>

#include "server/http.h"
#include "server/url.h"

namespace quendra::server {
namespace {

// The Content-Type header is set only when a type is given, so an empty string means the request
// has no such header at all.
Request Make(std::string method, std::string query, std::string content_type = {},
             std::string body = {}) {
  Request r;
  r.method = std::move(method);
  r.raw_query = std::move(query);
  if (!content_type.empty()) r.headers.Set("Content-Type", content_type);
  r.body = std::move(body);
  return r;
}

// Each case is a query, a key and the expected value. Get returns the first of repeated values, so
// "a=1&a=2" gives "1". '+' decodes to a space and percent escapes decode to bytes, keys included
// ("%6Bey" is "key"). A pair with a bad escape or a ';' is dropped on its own, and empty pieces
// between '&' are skipped.
TEST(QueryTest, ParseQueryRules) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"a=1&b=2", "b", "2"},
      {"a=1&a=2", "a", "1"},
      {"q=hello+world%21", "q", "hello world!"},
      {"name=%E2%9C%93", "name", "\xE2\x9C\x93"},
      {"flag", "flag", ""},
      {"x=%zz&y=1", "x", ""},  // a bad escape drops that pair only
      {"x=%zz&y=1", "y", "1"},
      {"a=1;b=2&c=3", "b", ""},  // ';' is no separator
      {"a=1;b=2&c=3", "c", "3"},
      {"&&k=v&&", "k", "v"},
      {"%6Bey=v", "key", "v"},
  };
  for (const auto& [query, key, value] : cases) {
    EXPECT_EQ(ParseQuery(query).Get(key), value) << query << " " << key;
  }
  // Both pairs are rejected and nothing is left. This shows a pair containing ';' is dropped
  // whole, not kept as key "a" with value "1;b=2".
  EXPECT_EQ(ParseQuery("x=%zz&a=1;b=2").Entries().size(), 0u);
}

// PathEscape keeps letters, digits, '-', '_', '.' and '~' and percent-encodes the rest, with space
// as %20; QueryEscape writes space as '+'. On the way back, PathUnescape leaves '+' alone while
// QueryUnescape turns it into a space.
TEST(QueryTest, EscapeRoundTrips) {
  EXPECT_EQ(PathEscape("a/b c?d#e"), "a%2Fb%20c%3Fd%23e");
  EXPECT_EQ(PathEscape("call-1_x.y~z"), "call-1_x.y~z");
  EXPECT_EQ(QueryEscape("a b&c=d"), "a+b%26c%3Dd");
  EXPECT_EQ(PathUnescape("a%2Fb+c"), "a/b+c");
  EXPECT_EQ(QueryUnescape("a%2Fb+c"), "a/b c");
  // A '%' without two hex digits after it makes PathUnescape return nullopt, not a partial string.
  EXPECT_EQ(PathUnescape("%"), std::nullopt);
  EXPECT_EQ(PathUnescape("%4"), std::nullopt);
  EXPECT_EQ(PathUnescape("%g0"), std::nullopt);
  // Each sample must survive escape and then unescape with the matching pair, including a literal
  // '%', a multi-byte UTF-8 character and a lone '+'.
  for (std::string s : {"a/b c", "x%y", "\xE2\x9C\x93", "+"}) {
    EXPECT_EQ(PathUnescape(PathEscape(s)), s);
    EXPECT_EQ(QueryUnescape(QueryEscape(s)), s);
  }
}

// One row of the form table: a label printed on failure, the request, and the key with its
// expected FormValue.
struct FormCase {
  const char* name;
  Request request;
  std::string key;
  std::string value;
};

// The multipart body has four parts: two plain fields, a file part (it has a filename, so its
// value is skipped), and a field whose quoted name holds an escaped quote and a semicolon. As the
// cases show, FormValue looks first in an urlencoded body, then in the query, then in multipart
// fields. Bodies of GET and DELETE requests are ignored, and so are non-form types such as JSON.
TEST(FormTest, UrlencodedBodyThenQueryThenMultipart) {
  const std::string boundary = "----WebKitFormBoundaryX3";
  const std::string multipart =
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"call_nature\"\r\n\r\ndiscovery call\r\n"
      "--" +
      boundary +
      "\r\nContent-Disposition: form-data; name=\"notes\"\r\nContent-Type: text/plain\r\n\r\n"
      "line one\r\nline two\r\n"
      "--" +
      boundary +
      "\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"a.wav\"\r\n\r\nRIFF\r\n"
      "--" +
      boundary +
      "\r\nContent-Disposition: form-data; name=\"semi\\\"colon; x\"\r\n\r\nquoted name\r\n"
      "--" +
      boundary + "--\r\n";
  // The boundary parameter may be bare or quoted. Without it, or with the body cut at 60 bytes, no
  // multipart field is found.
  const std::string mp_type = "multipart/form-data; boundary=" + boundary;
  const std::vector<FormCase> cases = {
      {"query only", Make("GET", "mic=3"), "mic", "3"},
      {"urlencoded", Make("POST", "", "application/x-www-form-urlencoded", "mic=2&system=true"),
       "system", "true"},
      {"body wins", Make("POST", "mic=query", "application/x-www-form-urlencoded", "mic=body"),
       "mic", "body"},
      {"query fills in", Make("POST", "id=7", "application/x-www-form-urlencoded", "mic=body"),
       "id", "7"},
      {"type with charset",
       Make("PUT", "", "application/x-www-form-urlencoded; charset=UTF-8", "a=b+c"), "a", "b c"},
      {"GET body ignored", Make("GET", "", "application/x-www-form-urlencoded", "mic=2"), "mic",
       ""},
      {"DELETE body ignored", Make("DELETE", "", "application/x-www-form-urlencoded", "mic=2"),
       "mic", ""},
      {"JSON body ignored", Make("POST", "", "application/json", "{\"mic\":2}"), "mic", ""},
      {"multipart field", Make("POST", "", mp_type, multipart), "call_nature", "discovery call"},
      {"multipart lines", Make("POST", "", mp_type, multipart), "notes", "line one\r\nline two"},
      {"multipart file skipped", Make("POST", "", mp_type, multipart), "audio", ""},
      {"multipart quoted name", Make("POST", "", mp_type, multipart), "semi\"colon; x",
       "quoted name"},
      {"multipart quoted boundary",
       Make("POST", "", "multipart/form-data; boundary=\"" + boundary + "\"", multipart),
       "call_nature", "discovery call"},
      {"multipart no boundary", Make("POST", "", "multipart/form-data", multipart), "call_nature",
       ""},
      {"multipart cut short", Make("POST", "", mp_type, multipart.substr(0, 60)), "call_nature",
       ""},
      {"query wins over multipart", Make("POST", "call_nature=query", mp_type, multipart),
       "call_nature", "query"},
      {"multipart fills in", Make("POST", "call_nature=query", mp_type, multipart), "notes",
       "line one\r\nline two"},
  };
  for (const auto& tc : cases) EXPECT_EQ(tc.request.FormValue(tc.key), tc.value) << tc.name;

  // Every value of a key, in that order.
  EXPECT_EQ(Make("POST", "mic=query", "application/x-www-form-urlencoded", "mic=body")
                .Form()
                .GetAll("mic"),
            (std::vector<std::string>{"body", "query"}));
  // Multipart fields are merged into Form as well, so GetAll returns them after the query's
  // values.
  EXPECT_EQ(Make("POST", "call_nature=query", mp_type, multipart).Form().GetAll("call_nature"),
            (std::vector<std::string>{"query", "discovery call"}));
}

// Query and QueryValues read only the raw query. Query gives the first value, or an empty string
// for a missing key.
TEST(FormTest, QueryAccessors) {
  Request r = Make("GET", "active=true&x=1&x=2");
  EXPECT_EQ(r.Query("active"), "true");
  EXPECT_EQ(r.QueryValues().GetAll("x"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(r.Query("missing"), "");
}

// Cookie returns the value of the first valid pair whose name matches exactly, reading all Cookie
// headers in order. A space after ';' is optional, surrounding double quotes are stripped, and an
// empty value still counts as found. A value with a backslash is skipped, so a later pair of the
// same name wins. A name that only ends with the wanted name does not match, and nullopt means no
// match.
TEST(CookieParseTest, FirstMatchingValidCookie) {
  struct Case {
    std::vector<std::string> headers;
    std::string name;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {{"quendra.sid=abc; quendra_you_speaker=S2"}, "quendra_you_speaker", "S2"},
      {{"quendra.sid=abc;quendra_you_speaker=S2"}, "quendra.sid", "abc"},
      {{"a=1", "quendra.sid=second-header"}, "quendra.sid", "second-header"},
      {{"quendra.sid=\"quoted\""}, "quendra.sid", "quoted"},
      {{"quendra.sid="}, "quendra.sid", ""},
      {{"other=1"}, "quendra.sid", std::nullopt},
      {{}, "quendra.sid", std::nullopt},
      {{"quendra.sid=bad\\value; quendra.sid=good"}, "quendra.sid", "good"},
      {{"xquendra.sid=1"}, "quendra.sid", std::nullopt},
  };
  for (const auto& c : cases) {
    Request r;
    // Add, not Set, so each string becomes a separate Cookie header value.
    for (const auto& h : c.headers) r.headers.Add("Cookie", h);
    EXPECT_EQ(r.Cookie(c.name), c.value) << (c.headers.empty() ? "" : c.headers[0]);
  }
  // The missing-cookie error text is pinned here, so any change to it fails this test.
  EXPECT_EQ(kErrNoCookie, "http: named cookie not present");
}

}  // namespace
}  // namespace quendra::server
