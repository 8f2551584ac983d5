/*
 * Serves the simulator's REST answers from JSON fixtures that Load reads once, and keeps call
 * state, issued authorisation codes and API keys in memory for the life of a RestApi. Handle
 * splits the target into path and query, then either replays a canned status that the options give
 * for that path, or routes to the authorisation page, the token exchange, playbooks or the calls
 * endpoints; the last two need a bearer key or a session cookie. AuthClient issues one-shot codes
 * bound to a loopback redirect_uri, and Token trades such a code for a new key that Authorised
 * then accepts, and may also write that key to the key file. A call in the processing state
 * completes only after Poll has counted enough reads of it.
 */
#include "rest.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "key_file.h"

namespace quendra::backendsim {
namespace {

using OJson = nlohmann::ordered_json;

// Members of a call that the list answer carries.
constexpr const char* kListKeys[] = {
    "id",        "callType", "outcomeTag",       "title",           "summaryText",
    "startedAt", "endedAt",  "processingStatus", "confidenceScore", "confidenceLabel"};

// Serialises j as the body and leaves the default JSON content type of RestAnswer in place.
RestAnswer Json(int status, const OJson& j) {
  RestAnswer a;
  a.status = status;
  a.body = base::Marshal(j);
  return a;
}

// Every error body has the shape {"error": code}, and the caller chooses both the status and the
// code.
RestAnswer Error(int status, const char* code) {
  OJson j;
  j["error"] = code;
  return Json(status, j);
}

// Replaces the JSON content type with HTML. The body is moved in, not copied.
RestAnswer Html(int status, std::string body) {
  RestAnswer a;
  a.status = status;
  a.content_type = "text/html; charset=utf-8";
  a.body = std::move(body);
  return a;
}

// Gives the value of one hex digit in either case, or -1. Unescape relies on the -1 to leave a
// malformed escape as literal text.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form-style text: '+' becomes a space, and '%' followed by two hex digits becomes that
// byte. Anything else, including a malformed '%', is copied as it is. For example, "a+b%2Fc"
// yields "a b/c".
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Does the reverse of Unescape for values placed in a redirect query. Unreserved characters pass
// unchanged, a space becomes '+', and every other byte becomes %XX in uppercase hex, so "a b&"
// becomes "a+b%26".
std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // Writes the high nibble, then the low nibble. Because c is unsigned, bytes above 0x7f index
      // the 16-entry table correctly.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Splits on '&', then on the first '='. A pair without '=' maps its key to an empty value, and an
// empty segment, as in "a=1&&b=2", yields an empty key with an empty value.
std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    const size_t eq = pair.find('=');
    std::string key = Unescape(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : Unescape(pair.substr(eq + 1));
    out.emplace(std::move(key), std::move(value));  // the first value wins
  }
  return out;
}

// Reads the whole file in binary mode. On failure it sets err and returns "". Because an empty
// file also yields "", callers must test err, not the result.
std::string ReadFile(const std::string& path, std::string* err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *err = "cannot read " + path;
    return "";
  }
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The top level must be an object. err must be empty on entry, because a non-empty err after
// ReadFile is taken as a read failure.
std::optional<OJson> LoadJson(const std::string& path, std::string* err) {
  std::string text = ReadFile(path, err);
  if (!err->empty()) return std::nullopt;
  std::string perr;
  auto j = base::ParseOrdered(text, &perr);
  if (!j || !j->is_object()) {
    *err = path + ": not a JSON object" + (perr.empty() ? "" : ": " + perr);
    return std::nullopt;
  }
  return j;
}

// Gives the current UTC time to whole seconds with a Z suffix, used as startedAt of created calls.
// gmtime_r avoids the shared static buffer that gmtime uses.
std::string NowRFC3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Only a local callback may receive codes: the simulator never sends a
// browser on to another host.
bool LoopbackCallback(const std::string& uri) {
  // Refuses control characters, space and DEL first, so the Location header built from this URI
  // cannot gain a line break or a space.
  for (unsigned char c : uri) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  // Checks only the scheme, the loopback host and the colon before the port. The port and the path
  // after them are not examined.
  for (const char* prefix : {"http://localhost:", "http://127.0.0.1:", "http://[::1]:"}) {
    if (uri.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

}  // namespace

// Scans the headers linearly, matching the name in any case. It returns the first match, and
// returns "" both when the header is absent and when its value is empty.
std::string RestRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

// Loads calls (from calls_path when set, otherwise fixtures_dir/calls.json), then playbooks, then
// user, stopping at the first failure and returning its message. Calls appended before a failing
// entry stay in calls_, so running Load again after a failure would append them twice.
std::string RestApi::Load() {
  std::string err;
  const std::string dir = opts_.fixtures_dir;
  auto calls = LoadJson(opts_.calls_path.empty() ? dir + "/calls.json" : opts_.calls_path, &err);
  if (!calls) return err;
  if (!calls->contains("calls") || !(*calls)["calls"].is_array())
    return "calls fixture: no \"calls\" array";
  // Each call must be an object with a string id, because FindCall and Poll read c["id"] without
  // checking it.
  for (auto& c : (*calls)["calls"]) {
    if (!c.is_object() || !c.contains("id") || !c["id"].is_string())
      return "calls fixture: a call without an id";
    calls_.push_back(c);
  }
  auto playbooks = LoadJson(dir + "/playbooks.json", &err);
  if (!playbooks) return err;
  playbooks_ = std::move(*playbooks);
  auto user = LoadJson(dir + "/user.json", &err);
  if (!user) return err;
  user_ = std::move(*user);
  // The --api-key value is accepted alongside keys that Token issues later and keys from the key
  // file.
  if (!opts_.api_key.empty()) keys_.insert(opts_.api_key);
  LoadKeyFile();
  return "";
}

// Merges into keys_ instead of replacing it, so a key once loaded stays valid in this process even
// if it later leaves the file.
void RestApi::LoadKeyFile() {
  if (opts_.key_file.empty()) return;
  std::string err;
  for (auto& key : ReadKeyFile(opts_.key_file, &err)) keys_.insert(std::move(key));
  // A damaged file costs the keys it held, not the simulator.
  if (!err.empty()) base::Log("[backend-sim] Key file ignored: {}", base::LogText(err));
}

// Builds prefix-counter-random, e.g. "sim-code-3-" followed by 16 hex digits. The counter alone
// keeps secrets distinct within this process, and the random part, from a generator seeded once on
// first use, varies them across runs.
std::string RestApi::NewSecret(const char* prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s-%llu-%016llx", prefix,
                static_cast<unsigned long long>(++counter_),
                static_cast<unsigned long long>(rng()));
  return buf;
}

// Accepts either a bearer key present in keys_ or a quendra.sid cookie with a non-empty value. The
// cookie value itself is never compared with anything.
bool RestApi::Authorised(const RestRequest& req) {
  const std::string auth = req.Header("Authorization");
  if (auth.rfind("Bearer ", 0) == 0) {
    const std::string key = auth.substr(7);
    if (keys_.count(key)) return true;
    // Another simulator on the same key file may have issued it since.
    LoadKeyFile();
    if (keys_.count(key)) return true;
  }
  // A browser session of the backend's own site.
  const std::string cookie = req.Header("Cookie");
  // Walks the Cookie header split on ';' and trims each part. "quendra.sid=" is 12 characters, so
  // size > 12 requires at least one value character.
  for (size_t pos = 0; pos < cookie.size();) {
    size_t end = cookie.find(';', pos);
    if (end == std::string::npos) end = cookie.size();
    std::string_view part = base::TrimAsciiSpace(std::string_view(cookie).substr(pos, end - pos));
    if (part.rfind("quendra.sid=", 0) == 0 && part.size() > 12) return true;
    pos = end + 1;
  }
  return false;
}

// Searches by id linearly. The returned pointer points into calls_ and becomes invalid after any
// push_back or erase on it.
OJson* RestApi::FindCall(const std::string& id) {
  for (auto& c : calls_) {
    if (c["id"] == id) return &c;
  }
  return nullptr;
}

// Copies a call without the keys that start with '_', such as the _completed overrides Poll
// applies, so that fixture-only data is not sent to clients.
OJson RestApi::Public(const OJson& call) const {
  OJson out = OJson::object();
  for (const auto& [k, v] : call.items()) {
    if (!k.empty() && k[0] != '_') out[k] = v;
  }
  return out;
}

// Canned answers from the options take precedence over all routing, including the authorisation
// check. Any path, even an unknown one, can therefore be made to answer with the chosen status.
RestAnswer RestApi::Handle(const RestRequest& req) {
  const size_t q = req.target.find('?');
  const std::string path = req.target.substr(0, q);
  const auto query =
      ParseQuery(q == std::string::npos ? "" : std::string_view(req.target).substr(q + 1));

  RestAnswer a;
  if (auto it = opts_.answers.find(path); it != opts_.answers.end()) {
    const int status = it->second;
    // A configured body is sent verbatim, still labelled as JSON. Without one, the body is built
    // from the status.
    if (auto b = opts_.answer_bodies.find(path); b != opts_.answer_bodies.end()) {
      a.status = status;
      a.body = b->second;
    } else if (status == 426) {
      OJson j;
      j["error"] = "upgrade_required";
      j["message"] = "This version of Sorvane is no longer supported";
      j["minVersion"] = "2.0.0";
      a = Json(426, j);
    } else if (status >= 300 && status < 400) {
      a = Html(status, "<a href=\"/redirected\">moved</a>\n");
      a.headers.emplace_back("Location", "/redirected");
    } else {
      // 401 and 404 get their usual error codes, and every other status gets "simulated".
      a = Error(status, status == 401 ? "unauthorized" : status == 404 ? "not_found" : "simulated");
    }
  } else if (req.method == "GET" && path == "/auth/client") {
    a = AuthClient(query);
  } else if (req.method == "GET" && path == "/app/settings") {
    a = Html(
        200,
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Account settings</title></head>"
        "<body><h1>Account settings</h1><p>Signed in as " +
            user_.value("email", std::string()) + " (backend simulator).</p></body></html>\n");
  } else if (path == "/api/auth/token") {
    a = req.method == "POST" ? Token(req) : Error(405, "method_not_allowed");
  } else if (path == "/api/playbooks" || path == "/api/calls" ||
             path.rfind("/api/calls/", 0) == 0) {
    // Playbooks and every calls route require authorisation. The token exchange and the
    // authorisation page do not, because they are how a client obtains a key.
    if (!Authorised(req)) {
      a = Error(401, "unauthorized");
    } else if (path == "/api/playbooks") {
      a = req.method == "GET" ? Json(200, playbooks_) : Error(405, "method_not_allowed");
    } else {
      a = Calls(req, path);
    }
  } else {
    a = Error(404, "not_found");
  }
  // The slow flag applies to any answer on a listed path, whether canned or routed.
  a.slow = opts_.slow.count(path) > 0;
  return a;
}

// Serves the collection (GET lists, POST creates), a single call (/api/calls/{id}, GET or DELETE)
// and the actions /api/calls/{id}/complete, reprocess and cancel, which take POST only.
RestAnswer RestApi::Calls(const RestRequest& req, const std::string& path) {
  if (path == "/api/calls") {
    if (req.method == "GET") {
      OJson list = OJson::array();
      for (auto& c : calls_) {
        // Listing counts as one read of every processing call, so repeated list polls also move
        // calls towards completion.
        Poll(c);
        OJson item = OJson::object();
        // Copies only the summary keys present on the call, so the list carries no segments and no
        // underscore fields.
        for (const char* k : kListKeys) {
          if (c.contains(k)) item[k] = c[k];
        }
        list.push_back(std::move(item));
      }
      OJson j;
      j["calls"] = std::move(list);
      return Json(200, j);
    }
    if (req.method == "POST") {
      auto body = base::ParseOrdered(req.body);
      if (!body || !body->is_object()) return Error(400, "invalid_body");
      OJson c;
      // Ids run call-new-1, call-new-2 and so on from a counter that only increases, so the id of
      // a deleted call is not handed out again.
      c["id"] = "call-new-" + std::to_string(++created_);
      // callType defaults to "discovery" and title to empty. All other members of the request body
      // are ignored.
      c["callType"] = body->value("callType", std::string("discovery"));
      c["outcomeTag"] = "";
      c["title"] = body->value("title", std::string());
      c["summaryText"] = "";
      c["startedAt"] = NowRFC3339();
      c["endedAt"] = nullptr;
      c["processingStatus"] = "pending";
      c["transcriptionStatus"] = "pending";
      c["analysisStatus"] = "pending";
      c["confidenceScore"] = nullptr;
      c["confidenceLabel"] = "";
      c["segments"] = OJson::array();
      calls_.push_back(c);
      return Json(201, c);
    }
    return Error(405, "method_not_allowed");
  }

  // /api/calls/{id}[/action]
  std::string rest = path.substr(std::string("/api/calls/").size());
  std::string action;
  if (size_t slash = rest.find('/'); slash != std::string::npos) {
    action = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  // Percent-decodes the id segment before lookup, so ids containing reserved characters can be
  // addressed in escaped form.
  const std::string id = Unescape(rest);
  OJson* call = FindCall(id);
  if (!call) return Error(404, "not_found");

  if (action.empty()) {
    if (req.method == "DELETE") {
      // Pointer arithmetic turns the FindCall result into an index. call is invalid after this
      // erase, which is why the code returns right after it.
      calls_.erase(calls_.begin() + (call - calls_.data()));
      // Drops the read count so that polls_ keeps no entry for a deleted id.
      polls_.erase(id);
      OJson j;
      j["success"] = true;
      return Json(200, j);
    }
    if (req.method != "GET") return Error(405, "method_not_allowed");
    Poll(*call);
    return Json(200, Public(*call));
  }
  if (req.method != "POST") return Error(405, "method_not_allowed");
  // Both actions restart processing and reset the read count, so the call again needs
  // complete_after reads before it completes. transcriptionStatus is left as it is until Poll
  // completes the call.
  if (action == "complete" || action == "reprocess") {
    (*call)["processingStatus"] = "processing";
    (*call)["analysisStatus"] = "processing";
    polls_.erase(id);
  } else if (action == "cancel") {
    (*call)["processingStatus"] = "cancelled";
    polls_.erase(id);
  } else {
    return Error(404, "not_found");
  }
  OJson j;
  j["id"] = id;
  j["processingStatus"] = (*call)["processingStatus"];
  return Json(200, j);
}

// Counts only calls in processing. Completion copies the fixture's _completed object onto the
// call, fills in any of the three statuses it lacks with "completed", then removes _completed, so
// a later reprocess completes with plain statuses only.
void RestApi::Poll(OJson& call) {
  if (call["processingStatus"] != "processing") return;
  const std::string id = call["id"];
  // The first complete_after reads see it processing, the next completed.
  if (polls_[id]++ < opts_.complete_after) return;
  OJson done = call.value("_completed", OJson::object());
  // A _completed that is not an object is treated as empty.
  if (!done.is_object()) done = OJson::object();
  if (!done.contains("processingStatus")) done["processingStatus"] = "completed";
  if (!done.contains("analysisStatus")) done["analysisStatus"] = "completed";
  if (!done.contains("transcriptionStatus")) done["transcriptionStatus"] = "completed";
  for (const auto& [k, v] : done.items()) call[k] = v;
  call.erase("_completed");
  polls_.erase(id);
}

// Exchanges a code from AuthClient for a key. The code is removed before redirect_uri is compared,
// so a mismatched redirect_uri also uses it up, and a retry gets invalid_grant.
RestAnswer RestApi::Token(const RestRequest& req) {
  auto body = base::ParseOrdered(req.body);
  if (!body || !body->is_object()) return Error(400, "invalid_request");
  // A missing code reads as "", which NewSecret never produces, so the request fails with
  // invalid_grant.
  const std::string code = body->value("code", std::string());
  const std::string redirect_uri = body->value("redirect_uri", std::string());
  auto it = codes_.find(code);
  if (it == codes_.end()) return Error(400, "invalid_grant");
  const bool same_uri = it->second == redirect_uri;
  codes_.erase(it);  // a code is good for one try only
  if (!same_uri) return Error(400, "invalid_grant");
  OJson j;
  // With token_empty_key, the exchange succeeds with an empty key that is never added to keys_.
  if (opts_.token_empty_key) {
    j["api_key"] = "";
  } else {
    std::string key = NewSecret("sim-key");
    keys_.insert(key);
    // A failure to write the key file is only logged. The key still works in this process.
    if (!opts_.key_file.empty()) {
      if (std::string err = AddToKeyFile(opts_.key_file, key); !err.empty()) {
        base::Log("[backend-sim] Key not kept: {}", base::LogText(err));
      }
    }
    j["api_key"] = key;
  }
  j["user"] = user_;
  return Json(200, j);
}

RestAnswer RestApi::AuthClient(const std::map<std::string, std::string>& query) {
  auto get = [&](const char* k) {
    auto it = query.find(k);
    return it == query.end() ? std::string() : it->second;
  };
  const std::string redirect_uri = get("redirect_uri");
  const std::string state = get("state");
  if (redirect_uri.empty() || !LoopbackCallback(redirect_uri)) {
    return Html(
        400,
        "<!DOCTYPE html><title>Bad request</title><p>redirect_uri must be a local http address.</p>\n");
  }
  // Appends with '&' when the URI already has a query, otherwise starts a query with '?'.
  std::string location = redirect_uri + (redirect_uri.find('?') == std::string::npos ? "?" : "&");
  if (opts_.auth_deny) {
    location += "error=access_denied";
  } else {
    std::string code = NewSecret("sim-code");
    codes_[code] = redirect_uri;
    location += "code=" + QueryEscape(code);
  }
  // state is always appended, escaped, and is empty when the request had none.
  location += "&state=" + QueryEscape(state);
  RestAnswer a = Html(302, "<p>Continuing to the application...</p>\n");
  a.headers.emplace_back("Location", location);
  return a;
}

}  // namespace quendra::backendsim
