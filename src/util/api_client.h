#pragma once
// The backend REST client: one JSON request per call, with the program's
// identifying headers and the user's credentials, answering the status, the
// whole body and any error. Beside it, the process-wide values every request
// reads: the client version, the signed-in user's key and the record of a
// backend demand for a newer client.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace quendra::util {

// Every request, connection, headers and body together, ends after this.
inline constexpr long kRequestTimeoutMs = 10'000;
// A backend answer larger than this fails the request (its body is not kept).
inline constexpr std::size_t kMaxResponseBody = std::size_t{32} << 20;

// The JSON text of a request body.
class RequestBody {
 public:
  // Compact JSON; a key-value map has its keys in alphabetical order.
  static RequestBody JSON(const nlohmann::json& value);
  // Compact JSON with the members in the record's own order.
  static RequestBody Ordered(const nlohmann::ordered_json& value);
  // Text that is already JSON (a page's body passed on); Request fails
  // without sending when it is not one valid JSON text.
  static RequestBody Raw(std::string text);

  const std::string& text() const { return text_; }
  bool raw() const { return raw_; }

 private:
  RequestBody(std::string text, bool raw) : text_(std::move(text)), raw_(raw) {}
  std::string text_;
  bool raw_;
};

// Header fields in order, as name and value; a name may repeat.
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// A backend answer: the final status and its header fields in arrival order.
struct APIResponse {
  int status = 0;
  HeaderFields headers;

  // The first value of `name` (any case), "" when absent.
  std::string Header(std::string_view name) const;
};

struct APIResult {
  // Absent when the request failed before an answer arrived.
  std::optional<APIResponse> response;
  // The whole body; when `error` is set beside a response, what was read.
  std::string body;
  base::Error error;
  // The key the request was authorised with ("" for none): a caller that
  // gets a 401 hands it to the sign-in state, which forgets the sign-in only
  // when it still holds this key.
  std::string sent_key;
};

class APIClient {
 public:
  explicit APIClient(std::string base_url) : BaseURL(std::move(base_url)) {}

  // Scheme, host and optional port; each path is appended as it is.
  std::string BaseURL;
  // A key for this client alone; empty means the process-wide key.
  std::string APIKey;

  // `method` "GET", "POST", ...; `path` begins with "/" and may carry a
  // query. `page` holds the header fields of the local request whose htmx
  // headers (and, without a key, whose Cookie) are relayed; null when there
  // is none. Never follows a redirect; never retries. Only the time-out
  // bounds it: the page request's cancellation does not.
  APIResult Request(std::string_view method, std::string_view path,
                    const std::optional<RequestBody>& body, const HeaderFields* page) const;
};

std::unique_ptr<APIClient> NewAPIClient(std::string base_url);

// The transport settings of every backend request on a libcurl handle:
// http and https only, the system trust store (or OpenSSL's SSL_CERT_FILE /
// SSL_CERT_DIR) with peer and host verification, loopback reached without
// a proxy, no redirects followed, and an overall time-out. `handle` is a
// CURL*.
void SetBackendTransport(void* handle, long timeout_ms);

void SetClientVersion(std::string version);
std::string GetClientVersion();

// The signed-in user's key: the one place it is held. Every request reads
// it, and so do the sign-in state and, through the reader it is given, the
// session manager: a sign-in, a sign-out or a refused key is seen by all at
// once.
void SetGlobalAPIKey(std::string key);
std::string GetGlobalAPIKey();
// Empties the key, in one step, only while it is still `key`; answers
// whether it did. A key refused by the backend is forgotten this way, so
// that a sign-in made while the refused request was under way stands.
bool ClearGlobalAPIKeyIf(const std::string& key);

// Once set, the record stays until the process ends.
void SetUpgradeRequired(bool required, std::string message);
bool IsUpgradeRequired();
std::string GetUpgradeMessage();

}  // namespace quendra::util
