#include "util/api_client.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <curl/curl.h>

#include "base/json.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/strings.h"

namespace quendra::util {

namespace {

// Process-wide values, each behind its own lock.
std::shared_mutex g_version_mu;
std::string g_client_version;
std::shared_mutex g_key_mu;
std::string g_api_key;
std::shared_mutex g_upgrade_flag_mu;
bool g_upgrade_required = false;
std::shared_mutex g_upgrade_msg_mu;
std::string g_upgrade_message;

constexpr std::string_view kDefaultUpgradeMessage = "Please update Sorvane to the latest version";
// A 426 body larger than this is not read as the upgrade answer.
constexpr std::size_t kMaxUpgradeBody = 64 * 1024;
// Header fields kept per answer; later ones are dropped.
constexpr std::size_t kMaxResponseHeaders = 256;
// Handles kept for reuse (each keeps its live connections).
constexpr std::size_t kMaxIdleHandles = 8;
// After an answer at least this large (kept or refused), freed memory goes
// back to the system once the local request that asked for it is answered.
constexpr std::size_t kGiveBackAfterBody = 1024 * 1024;

// The first value of a page request header, any case.
std::string PageHeader(const HeaderFields& page, std::string_view name) {
  for (const auto& [k, v] : page) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Easy handles are reused so that their live connections are too.
class HandlePool {
 public:
  CURL* Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    GlobalInit();
    return curl_easy_init();
  }
  void Give(CURL* h) {
    curl_easy_reset(h);  // options go; the connection cache stays
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

 private:
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

HandlePool& Pool() {
  static auto* pool = new HandlePool;  // lives to the end of the process
  return *pool;
}

struct Transfer {
  std::string body;
  bool too_large = false;
  bool headers_done = false;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->body.size() + len > kMaxResponseBody) {
    t->too_large = true;
    return 0;  // fails the transfer
  }
  t->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new head (after a 100 Continue, or the first one).
    t->headers.clear();
    t->status = 0;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        code = code * 10 + (line[i] - '0');
      }
      t->status = code;
    }
    return len;
  }
  if (line.empty()) {
    if (t->status >= 200) t->headers_done = true;
    return len;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos && t->headers.size() < kMaxResponseHeaders) {
    t->headers.emplace_back(std::string(base::TrimAsciiSpace(line.substr(0, colon))),
                            std::string(base::TrimAsciiSpace(line.substr(colon + 1))));
  }
  return len;
}

void RecordUpgrade(const std::string& body) {
  if (body.size() > kMaxUpgradeBody) return;
  auto parsed = base::Parse(body);
  // `null` reads as an empty answer, as in every other decoder.
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return;
  auto text = [&](const char* key, std::string* out) {
    if (parsed->is_null()) return true;
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  std::string error, message, min_version;
  if (!text("error", &error) || !text("message", &message) || !text("minVersion", &min_version)) {
    return;  // not the upgrade answer's shape
  }
  if (message.empty()) message = std::string(kDefaultUpgradeMessage);
  SetUpgradeRequired(true, message);
  base::Log("APIClient: Server requires client version >= {} (current: {}): {}",
            base::LogText(min_version), GetClientVersion(), base::LogText(message));
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

RequestBody RequestBody::JSON(const nlohmann::json& value) { return {base::Marshal(value), false}; }
RequestBody RequestBody::Ordered(const nlohmann::ordered_json& value) {
  return {base::Marshal(value), false};
}
RequestBody RequestBody::Raw(std::string text) { return {std::move(text), true}; }

std::string APIResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

std::unique_ptr<APIClient> NewAPIClient(std::string base_url) {
  return std::make_unique<APIClient>(std::move(base_url));
}

APIResult APIClient::Request(std::string_view method, std::string_view path,
                             const std::optional<RequestBody>& body,
                             const HeaderFields* page) const {
  APIResult result;
  const std::string url = BaseURL + std::string(path);

  // 1. Body.
  if (body && body->raw()) {
    std::string err;
    if (!base::Parse(body->text(), &err)) {
      result.error = base::Error("invalid JSON body: " + err);
      return result;
    }
  }

  // 3. The request itself.
  if (!base::IsToken(method)) {
    result.error = base::Error("net/http: invalid method " + base::Quote(method));
    return result;
  }
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) {
      result.error =
          base::Error("parse " + base::Quote(url) + ": invalid control character in URL");
      return result;
    }
  }

  // 4. Headers, in this order.
  std::vector<std::pair<std::string, std::string>> headers;
  if (body) headers.emplace_back("Content-Type", "application/json");
  headers.emplace_back("User-Agent", "sorvane-client/web");
  if (std::string v = GetClientVersion(); !v.empty()) headers.emplace_back("X-Client-Version", v);
  if (page) {
    for (const char* name : {"HX-Request", "HX-Target", "HX-Trigger"}) {
      if (std::string v = PageHeader(*page, name); !v.empty()) headers.emplace_back(name, v);
    }
  }
  std::string key = APIKey.empty() ? GetGlobalAPIKey() : APIKey;
  bool forward_cookie = false;
  if (!key.empty()) {
    headers.emplace_back("Authorization", "Bearer " + key);
  } else if (page) {
    if (std::string cookie = PageHeader(*page, "Cookie"); !cookie.empty()) {
      headers.emplace_back("Cookie", cookie);
      forward_cookie = true;
    }
  }
  for (const auto& [name, value] : headers) {
    // A value with a line break would start a header of its own.
    if (base::HasLineBreakOrNul(value)) {
      result.error = base::Error("net/http: invalid header field value for " + base::Quote(name));
      return result;
    }
  }
  if (!key.empty()) {
    base::Log("APIClient: Using API key auth for {}", base::LogText(path));
  } else if (forward_cookie) {
    base::Log("APIClient: Forwarding cookies to {}", base::LogText(path));
  }
  result.sent_key = key;

  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto append = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next) {
      (void)list.release();
      list.reset(next);
    }
  };
  for (const auto& [name, value] : headers) append(name + ": " + value);
  // Only the headers above: no default Accept, no Expect: 100-continue, and
  // no form Content-Type on a POST without a body.
  append("Accept:");
  append("Expect:");
  if (!body) append("Content-Type:");

  CURL* h = Pool().Take();
  if (!h) {
    result.error = base::Error("curl: cannot create a handle");
    return result;
  }
  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string method_s(method);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The path goes out as the caller wrote it: libcurl would otherwise
  // resolve "/./" and "/../" and send a request for another resource.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  SetBackendTransport(h, kRequestTimeoutMs);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->text().size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->text().data());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_s.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (method == "POST" || method == "PUT" || method == "PATCH") {
      // An empty body with "Content-Length: 0", as servers expect of these.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_s.c_str());
  }

  // 5, 6. Send; read the whole body.
  const CURLcode rc = curl_easy_perform(h);
  Pool().Give(h);
  if (t.too_large || t.body.size() >= kGiveBackAfterBody) base::GiveMemoryBackSoon();

  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!why.empty() && why.back() == '\n') why.pop_back();
    base::Error::Kind kind =
        rc == CURLE_OPERATION_TIMEDOUT ? base::Error::Kind::kTimeout : base::Error::Kind::kOther;
    if (t.too_large) {
      why = "response body larger than " + std::to_string(kMaxResponseBody) + " bytes";
      kind = base::Error::Kind::kOther;
    }
    result.error = base::Error(method_s + " " + base::Quote(url) + ": " + why, kind);
    if (!t.headers_done) {
      result.body.clear();
      return result;  // no answer
    }
    // The answer arrived, its body did not: keep both, as a read error.
    result.response = APIResponse{t.status, std::move(t.headers)};
    if (!t.too_large) result.body = std::move(t.body);
    return result;
  }

  result.response = APIResponse{t.status, std::move(t.headers)};
  result.body = std::move(t.body);

  // 7. A demand for a newer client.
  if (t.status == 426) RecordUpgrade(result.body);
  return result;
}

void SetClientVersion(std::string version) {
  std::unique_lock lock(g_version_mu);
  g_client_version = std::move(version);
}
std::string GetClientVersion() {
  std::shared_lock lock(g_version_mu);
  return g_client_version;
}

void SetGlobalAPIKey(std::string key) {
  std::unique_lock lock(g_key_mu);
  g_api_key = std::move(key);
}
std::string GetGlobalAPIKey() {
  std::shared_lock lock(g_key_mu);
  return g_api_key;
}
bool ClearGlobalAPIKeyIf(const std::string& key) {
  std::unique_lock lock(g_key_mu);
  if (g_api_key != key) return false;
  g_api_key.clear();
  return true;
}

void SetUpgradeRequired(bool required, std::string message) {
  {
    std::unique_lock lock(g_upgrade_flag_mu);
    g_upgrade_required = required;
  }
  std::unique_lock lock(g_upgrade_msg_mu);
  g_upgrade_message = std::move(message);
}
bool IsUpgradeRequired() {
  std::shared_lock lock(g_upgrade_flag_mu);
  return g_upgrade_required;
}
std::string GetUpgradeMessage() {
  std::shared_lock lock(g_upgrade_msg_mu);
  return g_upgrade_message;
}

void SetBackendTransport(void* handle, long timeout_ms) {
  CURL* h = static_cast<CURL*>(handle);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Proxies come from the environment as usual, but loopback is always
  // reached directly (a local backend is never behind a proxy). libcurl
  // keeps its own copy of the list.
  std::string no_proxy = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v && *v) {
      no_proxy += ",";
      no_proxy += v;
      break;
    }
  }
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  // The system trust store, as the rest of the program uses it: OpenSSL's
  // SSL_CERT_FILE and SSL_CERT_DIR replace it when set.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(h, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(h, CURLOPT_CAPATH, d);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
}

}  // namespace quendra::util
