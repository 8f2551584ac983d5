#pragma once
// Log renderings of JSON-ish values in the "%v" style the log lines use:
// maps as "map[k:v k2:v2]" (sorted keys), lists as "[a b]", null as "<nil>".

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quendra::stream::detail {

std::string FormatValue(const nlohmann::json& v);
std::string FormatMap(const std::optional<std::map<std::string, std::string>>& m);

}  // namespace quendra::stream::detail
