#pragma once
// Percent-encoding and key=value lists of URLs and forms.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quendra::server {

// An ordered list of key/value pairs; a key may repeat.
class Values {
 public:
  // The first value of `key`, "" when absent.
  std::string Get(std::string_view key) const;
  std::vector<std::string> GetAll(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string key, std::string value);
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// "%41b" -> "Ab"; nullopt on a bad escape. QueryUnescape also turns '+' into a space.
std::optional<std::string> PathUnescape(std::string_view s);
std::optional<std::string> QueryUnescape(std::string_view s);

// Escapes `s` so that it stays one path segment ("a/b c" -> "a%2Fb%20c").
std::string PathEscape(std::string_view s);
// Escapes `s` for a query value ("a b&c" -> "a+b%26c").
std::string QueryEscape(std::string_view s);

// "a=1&b=x+y": pairs with a bad escape or a ';' are skipped, as are empty pieces.
Values ParseQuery(std::string_view query);

}  // namespace quendra::server
