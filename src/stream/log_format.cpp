/*
 * Renders JSON values recursively as log text: strings unquoted, null as "<nil>", objects and
 * arrays with space-separated items. For example, {"b":[1,null],"a":"x"} becomes "map[a:x b:[1
 * <nil>]]".
 */
#include "stream/log_format.h"

#include "base/json.h"

namespace quendra::stream::detail {

std::string FormatValue(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "<nil>";
    // The string's contents are returned without quotes or escaping.
    case nlohmann::json::value_t::string: return v.get<std::string>();
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {  // nlohmann::json keeps keys sorted
        if (!first) out += ' ';
        first = false;
        out += k + ":" + FormatValue(e);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ' ';
        out += FormatValue(v[i]);
      }
      return out + "]";
    }
    default: return base::Marshal(v);  // numbers in shortest form
  }
}

// An absent map and an empty map both render as "map[]"; std::map iterates in sorted key order.
std::string FormatMap(const std::optional<std::map<std::string, std::string>>& m) {
  std::string out = "map[";
  if (m) {
    bool first = true;
    for (const auto& [k, v] : *m) {
      if (!first) out += ' ';
      first = false;
      out += k + ":" + v;
    }
  }
  return out + "]";
}

}  // namespace quendra::stream::detail
