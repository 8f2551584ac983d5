#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/base64.h"
#include "base/utf8.h"

namespace quendra::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void WriteString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const Rune rune = DecodeRune(s, i);
    const size_t len = rune.valid ? rune.width : 0;
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in scripts: E2 80 A8 / E2 80 A9.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += (s[i + 2] == '\xA8') ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

// Shortest digits that read back as the same double, laid out in plain
// decimal below 1e21 and from 1e-6 up, else with an exponent of at least
// one digit ("1e+21", "1e-7", "5e-324").
void WriteDouble(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  if (r.ec != std::errc()) {
    out += "null";
    return;
  }
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const double abs = std::fabs(f);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    const size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out.push_back(sci[n - 1]);
    } else {
      out.append(sci);
    }
    return;
  }
  // Rewrite "-d.ddde±x" as plain decimal.
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e)) {
    if (ch != '.') digits.push_back(ch);
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
}

template <typename Int>
void WriteInteger(std::string& out, Int v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Compact when `indent` is null; otherwise one member or element per line,
// `*indent` repeated per level, and ": " after keys.
void NewLine(std::string& out, const std::string_view* indent, int depth) {
  out.push_back('\n');
  for (int i = 0; i < depth; ++i) out.append(*indent);
}

template <typename Json>
void WriteScalar(std::string& out, const Json& v) {
  using Type = nlohmann::json::value_t;
  switch (v.type()) {
    case Type::string:
      WriteString(out, v.template get_ref<const typename Json::string_t&>());
      return;
    case Type::boolean: out += v.template get<bool>() ? "true" : "false"; return;
    case Type::number_integer:
      WriteInteger(out, v.template get<typename Json::number_integer_t>());
      return;
    case Type::number_unsigned:
      WriteInteger(out, v.template get<typename Json::number_unsigned_t>());
      return;
    case Type::number_float: WriteDouble(out, v.template get<double>()); return;
    case Type::binary: {
      // Bytes are written as base64 text, as byte slices are elsewhere.
      const auto& bytes = v.get_binary();
      out.push_back('"');
      out +=
          EncodeBase64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      out.push_back('"');
      return;
    }
    default: out += "null";
  }
}

// Walks the value with a stack of its own rather than by recursion, so that
// no nesting depth can exhaust the thread's stack.
template <typename Json>
void WriteValue(std::string& out, const Json& root, const std::string_view* indent) {
  struct Level {
    const Json* container;
    typename Json::const_iterator next;
    bool first;
  };
  std::vector<Level> stack;
  const Json* pending = &root;
  for (;;) {
    if (pending) {
      const Json& v = *pending;
      pending = nullptr;
      if (v.is_object() || v.is_array()) {
        out.push_back(v.is_object() ? '{' : '[');
        stack.push_back(Level{&v, v.cbegin(), true});
      } else {
        WriteScalar(out, v);
      }
    }
    if (stack.empty()) return;
    Level& level = stack.back();
    const int depth = static_cast<int>(stack.size()) - 1;
    const bool object = level.container->is_object();
    if (level.next == level.container->cend()) {
      if (indent && !level.first) NewLine(out, indent, depth);
      out.push_back(object ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (!level.first) out.push_back(',');
    level.first = false;
    if (indent) NewLine(out, indent, depth + 1);
    if (object) {
      WriteString(out, level.next.key());
      out.push_back(':');
      if (indent) out.push_back(' ');
    }
    pending = &*level.next;
    ++level.next;
  }
}

template <typename Json>
std::string MarshalImpl(const Json& value, const std::string_view* indent) {
  std::string out;
  try {
    WriteValue(out, value, indent);
  } catch (...) {
    // Only allocation can fail here; callers are promised no exceptions.
    return "null";
  }
  return out;
}

// One pass over the text before parsing: refuses nesting deeper than
// kMaxJsonDepth (counted on brackets outside strings, exact for any text the
// parser accepts) and, when some byte is not valid UTF-8, answers a copy in
// which each such byte is U+FFFD. The parser itself refuses invalid UTF-8.
bool Prepare(std::string_view text, std::string* repaired, bool* use_repaired, std::string* err) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  size_t copied = 0;  // bytes of `text` already carried into *repaired
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const Rune rune = DecodeRune(text, i);
      const size_t len = rune.valid ? rune.width : 0;
      if (len == 0) {
        repaired->append(text.substr(copied, i - copied));
        repaired->append("\xEF\xBF\xBD");
        copied = i + 1;
        *use_repaired = true;
      }
      escaped = false;
      i += len == 0 ? 1 : len;
      continue;
    }
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        if (err) *err = "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        return false;
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
    ++i;
  }
  if (*use_repaired) repaired->append(text.substr(copied));
  return true;
}

template <typename Json>
std::optional<Json> ParseImpl(std::string_view text, std::string* err) {
  try {
    std::string repaired;
    bool use_repaired = false;
    if (!Prepare(text, &repaired, &use_repaired, err)) return std::nullopt;
    if (use_repaired) text = repaired;
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    if (err) *err = e.what();
  } catch (...) {
    if (err) *err = "unknown JSON parse error";
  }
  return std::nullopt;
}

}  // namespace

std::string Marshal(const nlohmann::json& value) { return MarshalImpl(value, nullptr); }
std::string Marshal(const nlohmann::ordered_json& value) { return MarshalImpl(value, nullptr); }

std::string MarshalIndent(const nlohmann::json& value, std::string_view indent) {
  return MarshalImpl(value, &indent);
}
std::string MarshalIndent(const nlohmann::ordered_json& value, std::string_view indent) {
  return MarshalImpl(value, &indent);
}

std::optional<nlohmann::json> Parse(std::string_view text, std::string* err) {
  return ParseImpl<nlohmann::json>(text, err);
}

std::optional<nlohmann::ordered_json> ParseOrdered(std::string_view text, std::string* err) {
  return ParseImpl<nlohmann::ordered_json>(text, err);
}

bool PrepareJsonText(std::string* text, std::string* err) {
  std::string repaired;
  bool use_repaired = false;
  if (!Prepare(*text, &repaired, &use_repaired, err)) return false;
  if (use_repaired) *text = std::move(repaired);
  return true;
}

}  // namespace quendra::base
