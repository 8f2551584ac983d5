/*
 * Parses the realtime script line by line into Steps. Each line is a JSON object naming exactly
 * one action, with an optional delay_ms and, for close, an optional reason. Blank lines and lines
 * whose first non-blank character is '#' are skipped but still counted, so error messages give the
 * line number as it appears in the file. Parsing stops at the first bad line, and the steps from
 * earlier lines stay appended to out.
 */
#include "script.h"

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "base/log.h"

namespace quendra::backendsim {
std::string ParseScript(const std::string& text, std::vector<Step>* out) {
  std::istringstream in(text);
  std::string line;
  size_t line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    const std::string where = "line " + std::to_string(line_no) + ": ";
    std::string err;
    auto j = base::Parse(line, &err);
    if (!j) return where + err;
    if (!j->is_object()) return where + "not a JSON object";
    Step s;
    // index is the step's position in out, which the server records in its sent events. Indices
    // continue from whatever out already holds.
    s.index = out->size();
    int kinds = 0;
    for (const auto& [key, v] : j->items()) {
      if (key == "delay_ms") {
        if (!v.is_number_integer() || v.get<int64_t>() < 0)
          return where + "delay_ms must be a whole number >= 0";
        s.delay_ms = v.get<int64_t>();
      } else if (key == "send") {
        s.kind = Step::Kind::kSend;
        // send accepts any JSON value and serialises it again as the text to send, so
        // {"send":{"type":"x"}} transmits {"type":"x"}.
        s.data = base::Marshal(v);
        ++kinds;
      } else if (key == "send_text" || key == "wait_for" || key == "ping") {
        if (!v.is_string()) return where + key + " must be a string";
        s.kind = key == "send_text"  ? Step::Kind::kSendText
                 : key == "wait_for" ? Step::Kind::kWaitFor
                                     : Step::Kind::kPing;
        s.data = v.get<std::string>();
        ++kinds;
      } else if (key == "send_binary_base64") {
        // Decodes at parse time, so a step only ever holds raw bytes and bad Base64 fails the
        // whole script here.
        if (!v.is_string() || !base::DecodeBase64(v.get<std::string>(), &s.data)) {
          return where + "send_binary_base64 must be Base64 text";
        }
        s.kind = Step::Kind::kSendBinary;
        ++kinds;
      } else if (key == "close") {
        if (!v.is_number_integer()) return where + "close must be a close code";
        s.kind = Step::Kind::kClose;
        s.close_code = v.get<int>();
        ++kinds;
      } else if (key == "reason") {
        if (!v.is_string()) return where + "reason must be a string";
      } else {
        return where + "unknown key " + base::Quote(key);
      }
    }
    // Counting actions rejects a line with no action, and a line with two different action keys,
    // such as send together with ping.
    if (kinds != 1)
      return where + "exactly one of send, send_text, send_binary_base64, wait_for, ping, close";
    // reason is checked to be a string in the loop but is kept only for close steps. On any other
    // step it is accepted and ignored.
    if (s.kind == Step::Kind::kClose && j->contains("reason"))
      s.data = (*j)["reason"].get<std::string>();
    out->push_back(std::move(s));
  }
  return "";
}

}  // namespace quendra::backendsim
