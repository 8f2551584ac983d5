#pragma once
// JSON as this system writes it: compact, "<" ">" "&" U+2028 U+2029 escaped
// so the text is safe inside HTML and scripts, invalid UTF-8 replaced, and
// numbers in their shortest exact decimal form. `json` keeps keys sorted
// (key-value maps); `ordered_json` keeps insertion order (records).

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quendra::base {

// Never throw. NaN and infinities (not valid JSON) are written as null.
std::string Marshal(const nlohmann::json& value);
std::string Marshal(const nlohmann::ordered_json& value);

// The same text laid out one member or element per line, `indent` repeated
// per level, a space after each colon, "{}" and "[]" when empty, and no
// line feed at the end.
std::string MarshalIndent(const nlohmann::json& value, std::string_view indent);
std::string MarshalIndent(const nlohmann::ordered_json& value, std::string_view indent);

// The deepest nesting of arrays and objects accepted from outside (requests,
// backend messages, configuration). Real documents nest a handful of levels;
// the bound keeps every recursive walk over a parsed value shallow.
inline constexpr int kMaxJsonDepth = 64;

// Strict parse of one complete JSON text. Never throws: answers nullopt and,
// when `err` is given, a description of the fault. A text nested deeper than
// kMaxJsonDepth is refused. Bytes of a string that are not valid UTF-8 each
// read as U+FFFD.
std::optional<nlohmann::json> Parse(std::string_view text, std::string* err = nullptr);
std::optional<nlohmann::ordered_json> ParseOrdered(std::string_view text,
                                                   std::string* err = nullptr);

// What Parse does before it reads `text`: false (and `err`) when it is
// nested deeper than kMaxJsonDepth; otherwise each byte of it that is not
// valid UTF-8 now reads as U+FFFD.
bool PrepareJsonText(std::string* text, std::string* err = nullptr);

}  // namespace quendra::base
