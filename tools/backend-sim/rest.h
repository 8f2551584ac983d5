#pragma once
// The simulator's REST half: calls (with state), playbooks, the token
// exchange, the client-authorisation page and the account page, with canned
// failures for chosen paths. All on the server's one Asio thread.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "options.h"

namespace quendra::backendsim {

struct RestAnswer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool slow = false;  // trickle the body (see --slow)
};

struct RestRequest {
  std::string method;
  std::string target;  // path and query as received
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Header(const std::string& name) const;  // first value, any case
};

class RestApi {
 public:
  explicit RestApi(const Options& opts) : opts_(opts) {}

  // Reads the fixtures; answers "" or the reason.
  std::string Load();
  RestAnswer Handle(const RestRequest& req);

 private:
  RestAnswer Calls(const RestRequest& req, const std::string& path);
  RestAnswer Token(const RestRequest& req);
  RestAnswer AuthClient(const std::map<std::string, std::string>& query);
  bool Authorised(const RestRequest& req);
  // Adds the keys found in --key-file, when one is named.
  void LoadKeyFile();
  nlohmann::ordered_json* FindCall(const std::string& id);
  // Counts a read of a call in processing; completes it after enough.
  void Poll(nlohmann::ordered_json& call);
  nlohmann::ordered_json Public(const nlohmann::ordered_json& call) const;
  std::string NewSecret(const char* prefix);

  const Options& opts_;
  std::vector<nlohmann::ordered_json> calls_;
  std::map<std::string, int64_t> polls_;  // call id -> reads while processing
  nlohmann::ordered_json playbooks_;
  nlohmann::ordered_json user_;
  std::map<std::string, std::string> codes_;  // code -> redirect_uri it was issued for
  std::set<std::string> keys_;
  int64_t created_ = 0;
  uint64_t counter_ = 0;
};

}  // namespace quendra::backendsim
