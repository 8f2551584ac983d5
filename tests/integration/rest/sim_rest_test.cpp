// The simulator's REST half keeps state like the backend: deleted calls are
// gone, a call in processing completes after some reads, sign-in codes are
// good once, and the calls need a key it issued.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "integration/rest/rest_sim.h"
#include "server/http.h"
#include "support/temp_dir.h"
#include "util/api_client.h"

namespace quendra::util {
namespace {

using nlohmann::json;
using testing::APIBase;
using testing::SimProcess;
using testing::TempDir;

json Body(const APIResult& r) {
  auto j = base::Parse(r.body);
  return j ? *j : json();
}

APIClient Client(const SimProcess& sim, const std::string& key) {
  APIClient c(APIBase(sim));
  c.APIKey = key;
  return c;
}

std::vector<std::string> ListedIds(const APIClient& c) {
  APIResult r = c.Request("GET", "/api/calls", std::nullopt, nullptr);
  std::vector<std::string> ids;
  EXPECT_EQ(r.response ? r.response->status : 0, 200);
  const json list = Body(r);
  for (const auto& call : list["calls"]) ids.push_back(call["id"]);
  return ids;
}

// The code and state of a Location the authorisation page answered.
std::string QueryValue(const std::string& location, const std::string& key) {
  const std::string needle = key + "=";
  size_t pos = location.find("?" + needle);
  if (pos == std::string::npos) pos = location.find("&" + needle);
  if (pos == std::string::npos) return "";
  pos += needle.size() + 1;
  return location.substr(pos, location.find('&', pos) - pos);
}

TEST(SimRestTest, DeletedCallIsGone) {
  SimProcess sim({"--api-key", "k"});
  APIClient c = Client(sim, "k");
  auto before = ListedIds(c);
  ASSERT_GE(before.size(), 2u);
  const std::string id = before.front();

  APIResult del = c.Request("DELETE", "/api/calls/" + id, std::nullopt, nullptr);
  ASSERT_TRUE(del.response);
  EXPECT_EQ(del.response->status, 200);
  EXPECT_EQ(del.body, R"({"success":true})");

  EXPECT_EQ(c.Request("GET", "/api/calls/" + id, std::nullopt, nullptr).response->status, 404);
  EXPECT_EQ(c.Request("DELETE", "/api/calls/" + id, std::nullopt, nullptr).response->status, 404);
  auto after = ListedIds(c);
  EXPECT_EQ(after, std::vector<std::string>(before.begin() + 1, before.end()));
}

TEST(SimRestTest, ProcessingCallCompletesAfterItsReads) {
  SimProcess sim({"--api-key", "k", "--complete-after", "2"});
  APIClient c = Client(sim, "k");
  const std::string path = "/api/calls/call-initech-pricing";
  // A dashboard's read of the list counts like a detail page's read.
  auto status_in_list = [&] {
    const json list = Body(c.Request("GET", "/api/calls", std::nullopt, nullptr));
    for (const auto& call : list["calls"]) {
      if (call["id"] == "call-initech-pricing") return call["processingStatus"].get<std::string>();
    }
    return std::string("missing");
  };
  EXPECT_EQ(status_in_list(), "processing");
  json j = Body(c.Request("GET", path, std::nullopt, nullptr));
  EXPECT_EQ(j["processingStatus"], "processing");
  EXPECT_TRUE(j["analysisJson"].is_null());
  EXPECT_FALSE(j.contains("_completed"));
  json done = Body(c.Request("GET", path, std::nullopt, nullptr));
  EXPECT_EQ(done["processingStatus"], "completed");
  EXPECT_TRUE(done["analysisJson"].is_object());
  EXPECT_EQ(done["confidenceScore"], 64);
  EXPECT_EQ(status_in_list(), "completed");

  // Reprocessing starts the count again; cancelling ends it.
  APIResult re = c.Request("POST", path + "/reprocess", RequestBody::JSON(json::object()), nullptr);
  EXPECT_EQ(Body(re)["processingStatus"], "processing");
  EXPECT_EQ(Body(c.Request("GET", path, std::nullopt, nullptr))["processingStatus"], "processing");
  APIResult cancel = c.Request("POST", path + "/cancel", std::nullopt, nullptr);
  EXPECT_EQ(Body(cancel)["processingStatus"], "cancelled");
  EXPECT_EQ(Body(c.Request("GET", path, std::nullopt, nullptr))["processingStatus"], "cancelled");
}

TEST(SimRestTest, CreatedCallIsListed) {
  SimProcess sim({"--api-key", "k"});
  APIClient c = Client(sim, "k");
  APIResult r =
      c.Request("POST", "/api/calls", RequestBody::JSON({{"title", "New call"}}), nullptr);
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->status, 201);
  const std::string id = Body(r)["id"];
  auto ids = ListedIds(c);
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.back(), id);
  EXPECT_EQ(Body(c.Request("GET", "/api/calls/" + id, std::nullopt, nullptr))["title"], "New call");
  EXPECT_EQ(c.Request("POST", "/api/calls", RequestBody::Raw("[1]"), nullptr).response->status,
            400);
}

TEST(SimRestTest, CallsNeedAnIssuedKeyOrASessionCookie) {
  SimProcess sim({"--api-key", "k"});
  struct Case {
    const char* name;
    std::string key;
    std::string cookie;
    int status;
  } cases[] = {
      {"issued key", "k", "", 200},
      {"unknown key", "forged", "", 401},
      {"nothing", "", "", 401},
      {"session cookie", "", "theme=dark; quendra.sid=s1", 200},
      {"empty session cookie", "", "quendra.sid=", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server::Request page;
    if (!c.cookie.empty()) page.headers.Add("Cookie", c.cookie);
    APIClient client = Client(sim, c.key);
    for (const char* path :
         {"/api/calls", "/api/calls/call-globex-demo", "/api/playbooks?active=true"}) {
      APIResult r = client.Request("GET", path, std::nullopt, &page.headers.Entries());
      ASSERT_TRUE(r.response) << path;
      EXPECT_EQ(r.response->status, c.status) << path;
    }
  }
}

TEST(SimRestTest, SignInCodeIsGoodOnce) {
  SimProcess sim;
  APIClient c(APIBase(sim));
  const std::string callback = "http://localhost:52718/auth/callback";
  APIResult page = c.Request("GET",
                             "/auth/client?redirect_uri=" +
                                 std::string("http%3A%2F%2Flocalhost%3A52718%2Fauth%2Fcallback") +
                                 "&state=s+1%2F2",
                             std::nullopt, nullptr);
  ASSERT_TRUE(page.response);
  ASSERT_EQ(page.response->status, 302);
  const std::string location = page.response->Header("Location");
  EXPECT_EQ(location.rfind(callback + "?code=", 0), 0u) << location;
  EXPECT_EQ(QueryValue(location, "state"), "s+1%2F2");
  const std::string code = QueryValue(location, "code");
  ASSERT_FALSE(code.empty());

  auto exchange = [&](const std::string& redirect_uri) {
    nlohmann::ordered_json body;
    body["code"] = code;
    body["redirect_uri"] = redirect_uri;
    return c.Request("POST", "/api/auth/token", RequestBody::Ordered(body), nullptr);
  };
  APIResult first = exchange(callback);
  ASSERT_EQ(first.response->status, 200) << first.body;
  json token = Body(first);
  const std::string key = token["api_key"];
  EXPECT_FALSE(key.empty());
  EXPECT_EQ(token["user"]["email"], "pat@example.com");
  EXPECT_EQ(exchange(callback).response->status, 400);  // used up

  // The issued key opens the calls.
  EXPECT_EQ(Client(sim, key).Request("GET", "/api/calls", std::nullopt, nullptr).response->status,
            200);

  // A code exchanged with another callback address is refused, and burnt.
  APIResult again = c.Request(
      "GET", "/auth/client?redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fauth%2Fcallback&state=x",
      std::nullopt, nullptr);
  const std::string code2 = QueryValue(again.response->Header("Location"), "code");
  nlohmann::ordered_json wrong;
  wrong["code"] = code2;
  wrong["redirect_uri"] = "http://127.0.0.1:10/auth/callback";
  EXPECT_EQ(
      c.Request("POST", "/api/auth/token", RequestBody::Ordered(wrong), nullptr).response->status,
      400);
  wrong["redirect_uri"] = "http://127.0.0.1:9/auth/callback";
  EXPECT_EQ(
      c.Request("POST", "/api/auth/token", RequestBody::Ordered(wrong), nullptr).response->status,
      400);
}

// A sign-in as the program makes it: the authorisation page's code
// exchanged for a key.
std::string IssueKey(const SimProcess& sim) {
  APIClient c(APIBase(sim));
  APIResult page = c.Request(
      "GET", "/auth/client?redirect_uri=http%3A%2F%2Flocalhost%3A1%2Fauth%2Fcallback&state=s",
      std::nullopt, nullptr);
  if (!page.response) return "";
  nlohmann::ordered_json body;
  body["code"] = QueryValue(page.response->Header("Location"), "code");
  body["redirect_uri"] = "http://localhost:1/auth/callback";
  return Body(c.Request("POST", "/api/auth/token", RequestBody::Ordered(body), nullptr))
      .value("api_key", "");
}

int CallsStatus(const SimProcess& sim, const std::string& key) {
  APIResult r = Client(sim, key).Request("GET", "/api/calls", std::nullopt, nullptr);
  return r.response ? r.response->status : 0;
}

// What a restarted simulator knows: with a key file, the keys issued
// before; without one, nothing.
TEST(SimRestTest, KeyFileKeepsIssuedKeysAcrossRestarts) {
  TempDir dir("quendra-sim-keys");
  const std::string file = dir.str() + "/keys.json";
  std::string key;
  {
    SimProcess first({"--key-file", file});
    key = IssueKey(first);
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(CallsStatus(first, key), 200);
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  SimProcess restarted({"--key-file", file});
  EXPECT_EQ(CallsStatus(restarted, key), 200);
  EXPECT_EQ(CallsStatus(restarted, key + "x"), 401);
  SimProcess without;
  EXPECT_EQ(CallsStatus(without, key), 401);
}

// Two runs at once on one file: each accepts what the other issued after
// it started, and the file keeps both.
TEST(SimRestTest, SimulatorsSharingAKeyFileKnowEachOthersKeys) {
  TempDir dir("quendra-sim-keys");
  const std::string file = dir.str() + "/keys.json";
  SimProcess a({"--key-file", file});
  SimProcess b({"--key-file", file});
  const std::string from_a = IssueKey(a);
  const std::string from_b = IssueKey(b);
  ASSERT_FALSE(from_a.empty());
  ASSERT_FALSE(from_b.empty());
  EXPECT_EQ(CallsStatus(b, from_a), 200);
  EXPECT_EQ(CallsStatus(a, from_b), 200);
  SimProcess later({"--key-file", file});
  EXPECT_EQ(CallsStatus(later, from_a), 200);
  EXPECT_EQ(CallsStatus(later, from_b), 200);
}

// The keys a key file holds, oldest first; empty when it holds none.
std::vector<std::string> KeysIn(const std::string& file) {
  std::vector<std::string> out;
  auto j = base::Parse(testing::ReadFileText(file));
  if (!j || !j->is_object() || !j->contains("keys")) return out;
  for (const auto& k : (*j)["keys"]) out.push_back(k.is_string() ? k.get<std::string>() : "?");
  return out;
}

// What was set aside beside a key file: the PATH.damaged-* entries.
std::vector<std::filesystem::path> SetAside(const std::string& file) {
  const std::filesystem::path p(file);
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(p.parent_path())) {
    if (e.path().filename().string().rfind(p.filename().string() + ".damaged-", 0) == 0)
      out.push_back(e.path());
  }
  return out;
}

// The simulators take turns at the key file through PATH.lock, which may sit
// in a folder other users write to. Whatever holds or lies at that path (a
// lock another process keeps, a link, a FIFO), a sign-in still answers,
// within the lock's bound, with a key this simulator accepts; that key is
// not kept in the file and the log says why.
TEST(SimRestTest, ALockThatIsNotOursToTakeNeverHoldsUpASignIn) {
  constexpr auto kBound = std::chrono::seconds(2);  // how long a sign-in waits for its turn
  enum class Kind { kHeld, kLink, kFifo };
  struct Case {
    const char* name;
    Kind kind;
    const char* why;  // in the log line
  } cases[] = {
      {"held by another process", Kind::kHeld, "still held by another process"},
      {"a link", Kind::kLink, "open "},
      {"a FIFO", Kind::kFifo, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("quendra-sim-keys");
    const std::string file = dir.str() + "/keys.json";
    const std::string lock_path = file + ".lock";
    int held = -1;
    switch (c.kind) {
      case Kind::kHeld:
        held = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        break;
      case Kind::kLink:
        std::filesystem::create_symlink(dir.Write("elsewhere", "").string(), lock_path);
        break;
      case Kind::kFifo: ASSERT_EQ(::mkfifo(lock_path.c_str(), 0600), 0); break;
    }
    SimProcess sim({"--key-file", file});
    const auto start = std::chrono::steady_clock::now();
    const std::string key = IssueKey(sim);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(key.empty());
    EXPECT_LT(took, kBound + std::chrono::seconds(3));
    EXPECT_EQ(CallsStatus(sim, key), 200);
    const auto logged = sim.WaitForLog(std::regex("Key not kept: (.*)"));
    ASSERT_TRUE(logged);
    EXPECT_NE((*logged)[1].find(lock_path), std::string::npos) << (*logged)[1];
    EXPECT_NE((*logged)[1].find(c.why), std::string::npos) << (*logged)[1];
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file)));
    if (held >= 0) {
      // Once the other process lets go, the next sign-in is kept again.
      ::close(held);
      const std::string next = IssueKey(sim);
      ASSERT_FALSE(next.empty());
      EXPECT_EQ(KeysIn(file), std::vector<std::string>{next});
    }
  }
}

// The key file is outside input: whatever lies there, the simulator starts,
// accepts only keys from a sound file of its own user, and stays bounded. The
// next sign-in keeps the keys of a sound file, and moves anything else aside
// whole (never writing over it) before it starts a fresh file.
TEST(SimRestTest, KeyFileIsReadWithCare) {
  auto keys = [](std::vector<std::string> list) {
    nlohmann::json j;
    j["keys"] = list;
    return j.dump();
  };
  std::vector<std::string> many, newest;
  for (int i = 0; i < 300; ++i) many.push_back("many-" + std::to_string(i));
  // 256 kept from the file, then one of them makes way for the new key.
  newest.assign(many.begin() + 45, many.end());
  enum class Kind { kFile, kLink, kFifo, kOtherUser };
  struct Case {
    const char* name;
    Kind kind;
    std::string text;
    std::vector<std::pair<std::string, int>> want;  // key -> status
    bool damaged;
    std::vector<std::string> kept;  // the file's keys after a sign-in, before the new one
  } cases[] = {
      {"sound",
       Kind::kFile,
       keys({"k1", "k2"}),
       {{"k1", 200}, {"k2", 200}, {"k3", 401}},
       false,
       {"k1", "k2"}},
      {"not JSON", Kind::kFile, "k1 k2", {{"k1", 401}}, true, {}},
      {"nested deep",
       Kind::kFile,
       std::string(100000, '[') + std::string(100000, ']'),
       {{"[", 401}},
       true,
       {}},
      {"too large", Kind::kFile, keys({"big", std::string(70000, 'x')}), {{"big", 401}}, true, {}},
      {"odd entries skipped",
       Kind::kFile,
       R"({"keys": [1, null, {"k": "v"}, "", "good", ")" + std::string(300, 'y') + R"("]})",
       {{"good", 200}, {std::string(300, 'y'), 401}},
       false,
       {"good"}},
      {"only the newest 256",
       Kind::kFile,
       keys(many),
       {{"many-0", 401}, {"many-43", 401}, {"many-44", 200}, {"many-299", 200}},
       false,
       newest},
      {"a link", Kind::kLink, keys({"linked"}), {{"linked", 401}}, true, {}},
      {"a FIFO", Kind::kFifo, "", {{"k1", 401}}, true, {}},
      {"another user's", Kind::kOtherUser, keys({"theirs"}), {{"theirs", 401}}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("quendra-sim-keys");
    const std::string file = dir.str() + "/keys.json";
    std::filesystem::path target;
    switch (c.kind) {
      case Kind::kFile: dir.Write("keys.json", c.text); break;
      case Kind::kLink:
        target = dir.Write("elsewhere.json", c.text);
        std::filesystem::create_symlink(target, file);
        break;
      case Kind::kFifo: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;
      case Kind::kOtherUser:
        dir.Write("keys.json", c.text);
        if (::chown(file.c_str(), 65534, 65534) != 0) continue;  // only root can hand a file over
        break;
    }
    SimProcess sim({"--key-file", file});
    for (const auto& [key, status] : c.want)
      EXPECT_EQ(CallsStatus(sim, key), status) << key.substr(0, 20);
    // Issuing still works, and leaves a sound file of ours in its place.
    const std::string key = IssueKey(sim);
    ASSERT_FALSE(key.empty());
    SimProcess next({"--key-file", file});
    EXPECT_EQ(CallsStatus(next, key), 200);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
    std::vector<std::string> want_keys = c.kept;
    want_keys.push_back(key);
    EXPECT_EQ(KeysIn(file), want_keys);

    // What was there before is kept aside as it was, and the log says where.
    const auto aside = SetAside(file);
    if (!c.damaged) {
      EXPECT_TRUE(aside.empty());
      continue;
    }
    ASSERT_EQ(aside.size(), 1u);
    const auto logged = sim.WaitForLog(std::regex("Key file set aside as (\\S+): "));
    ASSERT_TRUE(logged);
    EXPECT_EQ((*logged)[1], aside[0].string());
    switch (c.kind) {
      case Kind::kFile:
      case Kind::kOtherUser: EXPECT_EQ(testing::ReadFileText(aside[0]), c.text); break;
      case Kind::kLink:
        ASSERT_TRUE(std::filesystem::is_symlink(aside[0]));
        EXPECT_EQ(std::filesystem::read_symlink(aside[0]), target);
        EXPECT_EQ(testing::ReadFileText(target), c.text);
        break;
      case Kind::kFifo:
        EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(aside[0])));
        break;
    }
  }
}

// Files damaged one after the other (most often within one second, so under
// one time stamp) are each set aside under a name of their own: a later one
// never replaces an earlier.
TEST(SimRestTest, EveryDamagedKeyFileIsKept) {
  TempDir dir("quendra-sim-keys");
  const std::string file = dir.str() + "/keys.json";
  SimProcess sim({"--key-file", file});
  std::multiset<std::string> damaged;
  for (const std::string text : {"first damage", "second damage", "third damage"}) {
    dir.Write("keys.json", text);
    damaged.insert(text);
    ASSERT_FALSE(IssueKey(sim).empty());
  }
  std::multiset<std::string> kept;
  for (const auto& p : SetAside(file)) kept.insert(testing::ReadFileText(p));
  EXPECT_EQ(kept, damaged);
  EXPECT_EQ(KeysIn(file).size(), 1u);
}

TEST(SimRestTest, AuthorisationPageRefusals) {
  SimProcess deny({"--auth-deny"});
  APIResult denied =
      APIClient(APIBase(deny))
          .Request(
              "GET",
              "/auth/client?redirect_uri=http%3A%2F%2Flocalhost%3A1%2Fauth%2Fcallback&state=abc",
              std::nullopt, nullptr);
  ASSERT_EQ(denied.response->status, 302);
  EXPECT_EQ(denied.response->Header("Location"),
            "http://localhost:1/auth/callback?error=access_denied&state=abc");

  SimProcess sim;
  for (const char* uri :
       {"", "https%3A%2F%2Fevil.example%2Fcb", "http%3A%2F%2Flocalhost%3A1%2F%0D%0AX%3A1"}) {
    APIResult r = APIClient(APIBase(sim))
                      .Request("GET", std::string("/auth/client?state=s&redirect_uri=") + uri,
                               std::nullopt, nullptr);
    ASSERT_TRUE(r.response) << uri;
    EXPECT_EQ(r.response->status, 400) << uri;
    EXPECT_EQ(r.response->Header("Location"), "") << uri;
  }
}

TEST(SimRestTest, PlaybooksAndSettingsPage) {
  SimProcess sim({"--api-key", "k"});
  json pb =
      Body(Client(sim, "k").Request("GET", "/api/playbooks?active=true", std::nullopt, nullptr));
  EXPECT_EQ(pb["templates"].size(), 2u);
  EXPECT_EQ(pb["playbooks"].size(), 1u);
  EXPECT_EQ(pb["templates"][0]["nudgeRules"]["maxTalkRatio"], 0.4);
  APIResult settings =
      APIClient(APIBase(sim)).Request("GET", "/app/settings", std::nullopt, nullptr);
  EXPECT_EQ(settings.response->status, 200);
  EXPECT_NE(settings.body.find("<h1>Account settings</h1>"), std::string::npos);
}

TEST(SimRestTest, BadRestOptionsAreRefused) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--answer", "/api/calls=abc"},
           {"--answer", "/api/calls=99"},
           {"--answer", "api/calls=401"},
           {"--answer-body", "no-equals-sign"},
           {"--complete-after", "-1"},
           {"--fixtures", "/nonexistent-fixtures-folder"},
       }) {
    testing::RunResult r = testing::RunSim(args);
    EXPECT_EQ(r.status, 2) << args[0] << " " << args[1];
    EXPECT_NE(r.err.find("quendra-backend-sim: "), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace quendra::util
