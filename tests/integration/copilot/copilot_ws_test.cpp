// The copilot page's live channel through the real server on loopback: a
// WebSocket client sends what the page sends and reads the envelopes back;
// a real session manager (with a stand-in realtime connection) runs the
// copilot sessions whose events the connection forwards.

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "base/log_every.h"
#include "core/session_manager.h"
#include "integration/copilot/peer.h"
#include "integration/server/harness.h"
#include "routes/copilot_ws.h"
#include "routes/routes.h"
#include "server/router.h"
#include "support/quiet_mic.h"
#include "unit/copilot/events.h"

namespace quendra::routes {
namespace {

using nlohmann::json;
using quendra::testing::Final;
using quendra::testing::Init;
using quendra::testing::Partial;
using quendra::testing::Peer;
using quendra::testing::Step;
using quendra::testing::Typed;
using quendra::testing::Update;
using quendra::testing::WireEnvelope;
using server::testing::TestServer;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Envelope descriptions (see unit/copilot/events.h for the forms).
std::string Entry(const std::string& target, const std::string& swap, int turn,
                  const std::string& speaker, int colour, bool you, const std::string& text,
                  bool italic = false) {
  return quendra::testing::ExpectEntry(target, swap, turn, speaker, colour, you, text, italic);
}
std::string NewEntry(const std::string& swap, int turn, const std::string& speaker, int colour,
                     bool you, const std::string& text) {
  return Entry("#transcript-container", swap, turn, speaker, colour, you, text);
}
std::string Redrawn(int turn, const std::string& speaker, int colour, bool you,
                    const std::string& text) {
  return Entry("#transcript-entry-" + std::to_string(turn), "outerHTML", turn, speaker, colour, you,
               text);
}
constexpr auto* Panel = &quendra::testing::ExpectPanel;
constexpr auto* Ratio = &quendra::testing::ExpectRatio;
std::string Cookie(const std::string& id) { return "body beforeend " + YouSpeakerCookieScript(id); }
const std::string kScroll =
    "body beforeend "
    "<script>document.dispatchEvent(new CustomEvent(\"copilot:forceScroll\"));</script>";

// The realtime connection of a copilot session, recording the speaker
// updates it is asked to send.
class FakeRealtime final : public core::RealtimeStream {
 public:
  core::Error Send(const base::ContextPtr&, const capture::Frame&) override { return {}; }
  core::Error UpdateUserSpeaker(const base::ContextPtr&, const std::string& id) override {
    std::lock_guard lock(mu_);
    speakers_.push_back(id);
    return {};
  }
  core::Error UpdateSpeakingRatio(const base::ContextPtr&, const nlohmann::json&) override {
    return {};
  }
  core::Error Stop(const base::ContextPtr&) override { return {}; }
  std::vector<std::string> speakers() {
    std::lock_guard lock(mu_);
    return speakers_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> speakers_;
};

class NullIngest final : public core::IngestStream {
 public:
  core::Error Send(const base::ContextPtr&, const capture::Frame&) override { return {}; }
  core::Error Stop(const base::ContextPtr&) override { return {}; }
};

// The ids of the process's threads.
std::set<std::string> Threads() {
  std::set<std::string> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ids.insert(e->d_name);
    }
    ::closedir(d);
  }
  return ids;
}

// Threads alive now that were not alive in `before`.
std::set<std::string> NewThreads(const std::set<std::string>& before) {
  std::set<std::string> added;
  for (const auto& id : Threads()) {
    if (!before.count(id)) added.insert(id);
  }
  return added;
}

// Waits (bounded: a guard against a hung test) until `done` holds.
bool WaitUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

size_t CountLines(const base::LogCapture& logs, std::string_view text) {
  size_t n = 0;
  for (const auto& line : logs.Lines()) n += line.find(text) != std::string::npos;
  return n;
}

class CopilotWSTest : public ::testing::Test {
 protected:
  void SetUp() override { Serve(true); }
  void TearDown() override {
    server_.reset();
    if (sm_) sm_->Stop(base::Context::Background());
    SetSessionManager(nullptr);
    platform::audio::SetBackend(nullptr);
  }

  void Serve(bool withManager, server::ServerOptions options = {}) {
    server_.reset();
    if (withManager) {
      core::Config cfg = core::DefaultConfig();
      cfg.ingest.websocket_url = "ws://127.0.0.1:1/ingest";
      cfg.ingest.realtime_url = "ws://127.0.0.1:1/realtime";
      quendra::testing::InstallQuietMic();
      cfg.session.mic_device = quendra::testing::kQuietMicUid;
      cfg.session.system_audio_enabled = false;
      sm_ = core::NewSessionManager(cfg);
      sm_->SetRealtimeFactoryForTesting(
          [this](const base::ContextPtr&, const stream::RealtimeConfig&,
                 std::shared_ptr<stream::RealtimeHandler> h) -> core::RealtimeStreamResult {
            // The connection's reader runs from here on: a service that
            // answers at once sends before the start has returned.
            if (answer_) answer_(*h);
            auto r = std::make_shared<FakeRealtime>();
            std::lock_guard lock(mu_);
            realtime_ = r;
            return {r, {}};
          });
      sm_->SetIngestFactoryForTesting([](const base::ContextPtr&, const stream::Config&) {
        return core::IngestStreamResult{std::make_shared<NullIngest>(), {}};
      });
    } else {
      sm_.reset();
    }
    router_ = std::make_unique<server::Router>();
    LoadRoutes(*router_, sm_);
    server_ = std::make_unique<TestServer>(router_->AsHandler(), options);
  }

  int port() const { return server_->port(); }

  void StartCopilot() {
    ASSERT_FALSE(sm_->StartCopilot(base::Context::Background(), "sales", "", "", "", 4, true));
  }
  void StopCopilot() { ASSERT_FALSE(sm_->Stop(base::Context::Background())); }

  // Waits until `n` connections in all have subscribed.
  void AwaitSubscriptions(size_t n) {
    ASSERT_TRUE(WaitUntil([&] {
      return CountLines(logs_, "[CopilotWS] Subscribed to realtime events") >= n;
    })) << "subscriptions: "
        << CountLines(logs_, "[CopilotWS] Subscribed to realtime events");
  }

  void Broadcast(const std::vector<core::RealtimeEvent>& events) {
    for (const auto& e : events) sm_->broadcastRealtimeEvent(e);
  }

  std::shared_ptr<FakeRealtime> realtime() {
    std::lock_guard lock(mu_);
    return realtime_;
  }

  base::LogCapture logs_;
  std::shared_ptr<core::SessionManager> sm_;
  std::unique_ptr<server::Router> router_;
  std::unique_ptr<TestServer> server_;
  std::mutex mu_;
  std::shared_ptr<FakeRealtime> realtime_;
  // What the realtime service sends as soon as it is connected (set before
  // the start).
  std::function<void(stream::RealtimeHandler&)> answer_;
};

// --- envelopes -------------------------------------------------------------

TEST(CopilotEnvelope, KeysInOrderAndEmptyOnesLeftOut) {
  struct Case {
    HTMXEnvelope in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"ui", "html", "#t", "innerHTML", "<p>x</p>", "r-1"},
       R"({"channel":"ui","format":"html","target":"#t","swap":"innerHTML","payload":"\u003cp\u003ex\u003c/p\u003e","request_id":"r-1"})"},
      {{"ui", "html", "#t", "beforeend", "", ""},
       R"({"channel":"ui","format":"html","target":"#t","swap":"beforeend","payload":""})"},
      {{"", "", "", "", "", ""}, R"({"payload":""})"},
      {{"", "", "", "", "a\"b\u2028", "x"}, R"({"payload":"a\"b\u2028","request_id":"x"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeEnvelope(c.in), c.out);
}

TEST_F(CopilotWSTest, EnvelopesOnTheWireCarryChannelAndFormatAndTheRequestId) {
  Peer page(port());
  ASSERT_TRUE(page.ok()) << page.error();
  page.Request("r-7", {{"action", "pin-prompt"}, {"prompt-id", 1}});
  auto w = page.Next();
  ASSERT_TRUE(w);
  EXPECT_THAT(w->keys, ElementsAre("channel", "format", "target", "swap", "payload", "request_id"));
  EXPECT_EQ(w->env.Channel, "ui");
  EXPECT_EQ(w->env.Format, "html");
  EXPECT_EQ(w->env.RequestID, "r-7");
  EXPECT_EQ(quendra::testing::DescribeWire(*w), Panel(false, "", "", ""));

  // Pushed by the event task: no request id at all.
  StartCopilot();
  AwaitSubscriptions(1);
  Broadcast({Typed("started")});
  w = page.Next();
  ASSERT_TRUE(w);
  EXPECT_THAT(w->keys, ElementsAre("channel", "format", "target", "swap", "payload"));
  EXPECT_EQ(quendra::testing::DescribeWire(*w),
            "#status-indicator-wrapper innerHTML status bg-primary-400 Recording");
}

// --- the page's actions ----------------------------------------------------

struct ActionCase {
  const char* name;
  std::vector<core::RealtimeEvent> events;  // pushed first
  std::vector<std::string> pushed;          // what the events push
  std::vector<json> requests;               // then these requests, ids "r-1", "r-2", ...
  std::vector<std::string> answers;         // and everything they send, all with their ids
};

TEST_F(CopilotWSTest, ActionsAnswerWithTheirEnvelopesInOrder) {
  stream::StructuredInsight prompts;
  prompts.next_steps = std::vector<std::shared_ptr<const stream::InsightNextStep>>{
      Step("Ask budget", "high"), Step("Book demo", "low")};
  const core::RealtimeEvent checklist =
      Init(stream::Checklist{{"Intro", false}, {"Pain", false}, {"Budget", false}});
  // A prompt card as the panel shows it.
  auto card = [](int id, const std::string& action) {
    return std::to_string(id) + ":Ask: \"" + action + "\"";
  };
  const std::string kPrompts = card(1, "Ask budget") + "," + card(2, "Book demo");
  // S1 speaks turn 1 (colour 0, 2 words), S2 turn 2 (colour 1, 1 word).
  const std::vector<core::RealtimeEvent> talk = {Final("S1", "Hello there"), Final("S2", "Hi")};
  const std::vector<std::string> talkPushed = {
      NewEntry("innerHTML", 1, "S1", 0, false, "Hello there"), Panel(true, "", "", ""),
      Ratio("0% accent-400:100%"), NewEntry("beforeend", 2, "S2", 1, false, "Hi"),
      Ratio("0% accent-400:66% amber-400:33%")};
  const std::vector<ActionCase> cases = {
      {"set-you before any transcript: no ratio, no entries, no banner",
       {},
       {},
       {{{"action", "set-you"}, {"speaker", "S1"}}},
       {Cookie("S1"), Panel(false, "", "", ""), kScroll}},
      {"set-you, then another speaker: the old You speaker's entries are redrawn as not You",
       talk,
       talkPushed,
       {{{"action", "set-you"}, {"speaker", "S2"}}, {{"action", "set-you"}, {"speaker", "S1"}}},
       {Cookie("S2"), Ratio("33% primary-400:33% accent-400:66%"), Redrawn(2, "S2", 1, true, "Hi"),
        Panel(false, "", "", ""), kScroll, Cookie("S1"), Ratio("66% primary-400:66% amber-400:33%"),
        Redrawn(1, "S1", 0, true, "Hello there"), Redrawn(2, "S2", 1, false, "Hi"),
        Panel(false, "", "", ""), kScroll}},
      {"set-you to the speaker already You: no old-speaker redraw",
       talk,
       talkPushed,
       {{{"action", "set-you"}, {"speaker", "S1"}}, {{"action", "set-you"}, {"speaker", "S1"}}},
       {Cookie("S1"), Ratio("66% primary-400:66% amber-400:33%"),
        Redrawn(1, "S1", 0, true, "Hello there"), Panel(false, "", "", ""), kScroll, Cookie("S1"),
        Ratio("66% primary-400:66% amber-400:33%"), Redrawn(1, "S1", 0, true, "Hello there"),
        Panel(false, "", "", ""), kScroll}},
      {"toggle-checklist: the index as text, then as a number",
       {checklist},
       {Panel(false, "", "", "Intro-,Pain-,Budget-")},
       {{{"action", "toggle-checklist"}, {"index", "2"}},
        {{"action", "toggle-checklist"}, {"index", 0}},
        {{"action", "toggle-checklist"}, {"index", 2.9}}},
       {Panel(false, "", "", "Intro-,Pain-,Budget+"), Panel(false, "", "", "Intro+,Pain-,Budget+"),
        Panel(false, "", "", "Intro+,Pain-,Budget-")}},
      {"toggle-checklist out of range sends nothing",
       {checklist},
       {Panel(false, "", "", "Intro-,Pain-,Budget-")},
       {{{"action", "toggle-checklist"}, {"index", -1}},
        {{"action", "toggle-checklist"}, {"index", 3}},
        {{"action", "toggle-checklist"}, {"index", "99999999999999999999"}}},
       {}},
      {"pin, unpin, delete; a missing id changes nothing but the panel is sent",
       {Update(prompts)},
       {Panel(false, "", kPrompts, "")},
       {{{"action", "pin-prompt"}, {"prompt-id", "2"}},
        {{"action", "unpin-prompt"}, {"prompt-id", 2}},
        {{"action", "pin-prompt"}},
        {{"action", "delete-prompt"}, {"prompt-id", 1}}},
       {Panel(false, "", card(2, "Book demo") + "*," + card(1, "Ask budget"), ""),
        Panel(false, "", kPrompts, ""), Panel(false, "", kPrompts, ""),
        Panel(false, "", card(2, "Book demo"), "")}},
  };

  StartCopilot();
  for (size_t i = 0; i < cases.size(); ++i) {
    const ActionCase& c = cases[i];
    SCOPED_TRACE(c.name);
    Peer page(port());
    ASSERT_TRUE(page.ok()) << page.error();
    AwaitSubscriptions(i + 1);
    Broadcast(c.events);
    EXPECT_EQ(page.Take(c.pushed.size()), c.pushed);
    std::vector<std::string> ids;
    for (size_t n = 0; n < c.requests.size(); ++n) {
      ids.push_back("r-" + std::to_string(n + 1));
      page.Request(ids.back(), c.requests[n]);
    }
    std::vector<WireEnvelope> raw;
    std::vector<std::string> got = page.Take(c.answers.size(), &raw);
    EXPECT_EQ(got, c.answers);
    // Every answer carries the id of its request, in request order.
    size_t at = 0;
    for (const WireEnvelope& w : raw) {
      while (at < ids.size() && w.env.RequestID != ids[at]) ++at;
      EXPECT_LT(at, ids.size()) << "envelope with request id \"" << w.env.RequestID << "\"";
    }
    // And nothing more.
    EXPECT_THAT(page.UntilProbe(), IsEmpty());
  }
}

// --- messages that are not requests ---------------------------------------

TEST_F(CopilotWSTest, BadMessagesAreSkippedAndTheConnectionStays) {
  std::string deep =
      "{\"type\":\"request\",\"values\":{\"action\":\"set-you\",\"speaker\":\"S1\",\"x\":";
  for (int i = 0; i < 100; ++i) deep += "[";
  for (int i = 0; i < 100; ++i) deep += "]";
  deep += "}}";
  struct Case {
    const char* name;
    std::string text;
    const char* logged;  // what the log shows of it
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"type\":", "[CopilotWS] Failed to parse message: "},
      {"not an object", "[\"request\"]", "[CopilotWS] Failed to parse message: "},
      {"type not a text", R"({"type":5,"values":{"action":"set-you","speaker":"S1"}})",
       "[CopilotWS] Failed to parse message: "},
      {"values not an object", R"({"type":"request","values":["set-you"]})",
       "[CopilotWS] Failed to parse message: "},
      {"a header not a text",
       R"({"type":"request","headers":{"HX-Request":true},"values":{"action":"set-you","speaker":"S1"}})",
       "[CopilotWS] Failed to parse message: "},
      {"nested too deep", deep, "[CopilotWS] Failed to parse message: "},
      {"type event", R"({"type":"event","values":{"action":"set-you","speaker":"S1"}})",
       "[CopilotWS] Received message: type=event values=map[action:set-you speaker:S1]"},
      {"no type", R"({"values":{"action":"set-you","speaker":"S1"}})",
       "[CopilotWS] Received message: type= values=map[action:set-you speaker:S1]"},
      {"unknown action", R"({"type":"request","values":{"action":"reload"}})",
       "[CopilotWS] Received message: type=request values=map[action:reload]"},
      {"action not a text", R"({"type":"request","values":{"action":["set-you"],"speaker":"S1"}})",
       "[CopilotWS] Received message: type=request"},
      {"set-you without a speaker", R"({"type":"request","values":{"action":"set-you"}})",
       "[CopilotWS] Received message: type=request values=map[action:set-you]"},
      {"set-you with a speaker that is not a text",
       R"({"type":"request","values":{"action":"set-you","speaker":7}})",
       "[CopilotWS] Received message: type=request values=map[action:set-you speaker:7]"},
  };
  Peer page(port());
  ASSERT_TRUE(page.ok()) << page.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    page.SendText(c.text);
    EXPECT_THAT(page.UntilProbe(), IsEmpty());
    base::FlushLogLines();  // parse errors after the first are held back a second
    EXPECT_TRUE(logs_.Contains(c.logged)) << ::testing::PrintToString(logs_.Lines());
  }
  // None of them set a You speaker: the next set-you has no old speaker.
  logs_.Clear();
  page.Request("last", {{"action", "set-you"}, {"speaker", "S9"}});
  EXPECT_EQ(page.Take(3),
            (std::vector<std::string>{Cookie("S9"), Panel(false, "", "", ""), kScroll}));
  EXPECT_TRUE(logs_.Contains("[CopilotWS] Set 'You' speaker to: S9 (was: )"));
}

// A message at the limit is read and handled. One over it is refused from
// its frame head: only the head is sent here, so the close frame shows that
// nothing of the payload was awaited. The log says why the page was cut off.
TEST_F(CopilotWSTest, AMessageOverTheLimitEndsTheConnectionWith1009) {
  {
    Peer page(port());
    ASSERT_TRUE(page.ok()) << page.error();
    std::string text =
        R"({"type":"request","request_id":"edge","values":{"action":"pin-prompt","prompt-id":0}})";
    text.resize(kMaxClientMessageSize, ' ');
    page.SendText(text);
    auto w = page.Next();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->env.RequestID, "edge");
  }
  ASSERT_TRUE(WaitUntil([&] { return logs_.Contains("[CopilotWS] Client disconnected"); }));
  logs_.Clear();

  namespace st = server::testing;
  st::RawClient page(port());
  ASSERT_TRUE(page.Send(st::UpgradeRequest(server_->host())));
  auto head = page.ReadHead();
  ASSERT_TRUE(head);
  ASSERT_EQ(head->status, 101);
  ASSERT_TRUE(page.Send(st::ClientFrameHead(1, kMaxClientMessageSize + 1)));
  auto answer = st::ReadServerFrame(page);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first, 8);
  EXPECT_EQ(st::CloseCode(answer->second), 1009);
  page.ShutdownWrite();
  ASSERT_TRUE(WaitUntil([&] { return logs_.Contains("[CopilotWS] Client disconnected"); }));
  EXPECT_TRUE(logs_.Contains("[CopilotWS] Error reading message: message over 65536 bytes refused"))
      << ::testing::PrintToString(logs_.Lines());
}

TEST_F(CopilotWSTest, BinaryMessagesAreRequestsToo) {
  Peer page(port());
  ASSERT_TRUE(page.ok()) << page.error();
  ASSERT_FALSE(page.conn().WriteBinary(
      base::Context::Background(),
      R"({"type":"request","request_id":"b","values":{"action":"pin-prompt","prompt-id":1}})"));
  auto w = page.Next();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->env.RequestID, "b");
  EXPECT_EQ(quendra::testing::DescribeWire(*w), Panel(false, "", "", ""));
}

// --- the You speaker -------------------------------------------------------

TEST_F(CopilotWSTest, CookieScriptEscapesTheIdForItsScript) {
  const std::string hostile = "</script><img src=x onerror=alert(1)>\"&\u2028\u2029";
  const std::string script = YouSpeakerCookieScript(hostile);
  EXPECT_EQ(
      script,
      "<script>document.cookie = \"quendra_you_speaker=\" + "
      "\"%3C%2Fscript%3E%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E%22%26%E2%80%A8%E2%80%A9\""
      " + \";path=/;max-age=31536000;SameSite=Lax\";</script>");
  // The parsed payload is one script element holding all of it.
  quendra::testing::Dom dom(script);
  const auto scripts = dom.ByTag("script");
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_TRUE(dom.ByTag("img").empty());
}

// An id holding ";" or "," stays the cookie's one value (not a value and
// attributes of the cookie), and comes back whole when the page reconnects.
// A value that does not decode is taken as it is.
TEST_F(CopilotWSTest, TheCookieCarriesAnyIdWhole) {
  EXPECT_EQ(YouSpeakerCookieScript("S;path=/x, y"),
            "<script>document.cookie = \"quendra_you_speaker=\" + \"S%3Bpath%3D%2Fx%2C%20y\""
            " + \";path=/;max-age=31536000;SameSite=Lax\";</script>");
  EXPECT_EQ(YouSpeakerCookieScript("S2"),
            "<script>document.cookie = \"quendra_you_speaker=\" + \"S2\""
            " + \";path=/;max-age=31536000;SameSite=Lax\";</script>");
  struct Case {
    std::string cookie;
    std::string you;
  } cases[] = {
      {"S%3Bpath%3D%2Fx%2C%20y", "S;path=/x, y"},
      {"S2", "S2"},
      {"S%zz", "S%zz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cookie);
    logs_.Clear();
    Peer page(port(), {{"Cookie", {"quendra_you_speaker=" + c.cookie}}});
    ASSERT_TRUE(page.ok()) << page.error();
    page.Request("r", {{"action", "set-you"}, {"speaker", "S9"}});
    EXPECT_EQ(page.Take(3).size(), 3u);
    EXPECT_TRUE(logs_.Contains("[CopilotWS] Set 'You' speaker to: S9 (was: " + c.you + ")"))
        << ::testing::PrintToString(logs_.Lines());
  }
}

TEST_F(CopilotWSTest, TheCookieAtConnectMakesThatSpeakerYouWithoutTheBanner) {
  StartCopilot();
  Peer page(port(), {{"Cookie", {"other=1; quendra_you_speaker=S2"}}});
  ASSERT_TRUE(page.ok()) << page.error();
  AwaitSubscriptions(1);
  Broadcast({Final("S2", "hello you"), Final("S1", "and me")});
  EXPECT_EQ(page.Take(4),
            (std::vector<std::string>{NewEntry("innerHTML", 1, "S2", 0, true, "hello you"),
                                      Ratio("100% primary-400:100%"),
                                      NewEntry("beforeend", 2, "S1", 1, false, "and me"),
                                      Ratio("50% primary-400:50% amber-400:50%")}));
  // A later set-you redraws the cookie's speaker as not You.
  page.Request("r", {{"action", "set-you"}, {"speaker", "S1"}});
  EXPECT_EQ(page.Take(6),
            (std::vector<std::string>{Cookie("S1"), Ratio("50% primary-400:50% accent-400:50%"),
                                      Redrawn(2, "S1", 1, true, "and me"),
                                      Redrawn(1, "S2", 0, false, "hello you"),
                                      Panel(false, "", "", ""), kScroll}));
}

TEST_F(CopilotWSTest, SetYouReachesTheBackendOnlyWhileASessionRuns) {
  Peer page(port());
  ASSERT_TRUE(page.ok()) << page.error();
  page.Request("idle", {{"action", "set-you"}, {"speaker", "S3"}});
  EXPECT_EQ(page.Take(3).size(), 3u);

  StartCopilot();
  page.Request("live", {{"action", "set-you"}, {"speaker", "S4"}});
  EXPECT_EQ(page.Take(3).size(), 3u);
  ASSERT_TRUE(realtime());
  EXPECT_THAT(realtime()->speakers(), ElementsAre("S4"));
  EXPECT_EQ(sm_->UserSpeakerId(), "S4");
}

// --- connection ends -------------------------------------------------------

TEST_F(CopilotWSTest, AForeignOriginIsRefusedBeforeTheUpgrade) {
  struct Case {
    std::string origin;
    bool upgraded;
  };
  const std::vector<Case> cases = {
      {"http://evil.example", false},
      {"http://localhost:1", false},
      {"null", false},
      {"http://localhost:" + std::to_string(port()), true},
      {"http://127.0.0.1:" + std::to_string(port()), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    logs_.Clear();
    const std::string url = "ws://localhost:" + std::to_string(port()) + "/api/copilot/ws";
    net::ws::DialResult r =
        net::ws::Dial(base::Context::Background(), url, {{"Origin", {c.origin}}});
    EXPECT_EQ(r.conn != nullptr, c.upgraded) << r.err.text();
    if (!c.upgraded) {
      EXPECT_THAT(r.err.text(), HasSubstr("403"));
      EXPECT_FALSE(logs_.Contains("[CopilotWS] Client connected"));
    }
  }
}

// A browser ends a connection with the closing handshake: it sends its close
// frame and waits for the answer before it drops the socket.
class BrowserLikeClose {
 public:
  explicit BrowserLikeClose(int port) : ws_(io_) {
    namespace net = boost::asio;
    net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"),
                              static_cast<unsigned short>(port));
    ws_.next_layer().connect(ep);
    ws_.handshake("localhost:" + std::to_string(port), "/api/copilot/ws", ec_);
  }
  bool ok() const { return !ec_; }
  // Close frame out, the server's close frame back. Code 0 sends a close
  // frame without a status code (and so without a reason).
  boost::system::error_code Close(uint16_t code) {
    boost::system::error_code ec;
    ws_.close(code == 0 ? boost::beast::websocket::close_reason()
                        : boost::beast::websocket::close_reason(
                              static_cast<boost::beast::websocket::close_code>(code), "bye"),
              ec);
    return ec;
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::system::error_code ec_;
};

TEST_F(CopilotWSTest, CloseCodesOtherThanGoingAwayAreLogged) {
  struct Case {
    const char* name;
    std::optional<uint16_t> code;  // none: dropped without a close frame; 0: a frame without a code
    const char* logged;            // the line, or null for none
  };
  const std::vector<Case> cases = {
      {"normal closure", 1000, "websocket: close 1000: bye"},
      {"going away", 1001, nullptr},
      {"policy violation", 1008, "websocket: close 1008: bye"},
      {"a close frame without a status code", 0, "websocket: close 1005"},
      {"dropped without a close frame", std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    {
      BrowserLikeClose page(port());
      ASSERT_TRUE(page.ok());
      if (c.code) {
        EXPECT_FALSE(page.Close(*c.code));
      }
    }
    ASSERT_TRUE(WaitUntil([&] { return logs_.Contains("[CopilotWS] Client disconnected"); }));
    base::FlushLogLines();  // read errors after the first are held back a second
    EXPECT_EQ(logs_.Contains("[CopilotWS] Error reading message: "), c.logged != nullptr);
    if (c.logged) {
      EXPECT_THAT(logs_.Lines(),
                  Contains("[CopilotWS] Error reading message: " + std::string(c.logged)));
    }
  }
}

TEST_F(CopilotWSTest, TheTwoTasksWriteWholeMessagesEachInItsOwnOrder) {
  StartCopilot();
  Peer page(port());
  ASSERT_TRUE(page.ok()) << page.error();
  AwaitSubscriptions(1);
  // Fewer events than the subscription holds, so none is dropped.
  constexpr int kEvents = 50;
  constexpr int kRequests = 200;
  std::thread events([&] {
    for (int i = 0; i < kEvents; ++i) sm_->broadcastRealtimeEvent(Final(i % 2 ? "S2" : "S1", "w"));
  });
  for (int i = 0; i < kRequests; ++i) {
    page.Request("r-" + std::to_string(i), {{"action", "pin-prompt"}, {"prompt-id", 0}});
  }
  events.join();

  int answered = 0;
  int pushedEntries = 0;
  int other = 0;
  // Every event pushes its entry and the ratio card; the first one the banner too.
  const int expected = kRequests + 2 * kEvents + 1;
  for (int i = 0; i < expected; ++i) {
    auto w = page.Next();  // a whole envelope or nothing
    ASSERT_TRUE(w) << "after " << i << " envelopes";
    if (!w->env.RequestID.empty()) {
      EXPECT_EQ(w->env.RequestID, "r-" + std::to_string(answered));
      ++answered;
    } else if (w->env.Target == "#transcript-container") {
      ++pushedEntries;
      EXPECT_NE(w->env.Payload.find("transcript-entry-" + std::to_string(pushedEntries) + "\""),
                std::string::npos)
          << "entry " << pushedEntries << " out of order";
    } else {
      ++other;
    }
  }
  EXPECT_EQ(answered, kRequests);
  EXPECT_EQ(pushedEntries, kEvents);
  EXPECT_EQ(other, kEvents + 1);
  EXPECT_THAT(page.UntilProbe(), IsEmpty());
}

TEST_F(CopilotWSTest, APageThatHangsUpWhileNotReadingFreesItsWriterAtOnce) {
  StartCopilot();
  namespace net = boost::asio;
  net::io_context io;
  boost::beast::websocket::stream<net::ip::tcp::socket> page(io);
  page.next_layer().connect(
      {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port())});
  page.handshake("localhost:" + std::to_string(port()), "/api/copilot/ws");
  AwaitSubscriptions(1);

  // The page reads nothing; once the socket is full the event task blocks in
  // a write and the subscription overflows.
  const std::string big(32 * 1024, 'w');
  for (int i = 0; i < 500 && !logs_.Contains("Channel full for subscriber"); ++i) {
    sm_->broadcastRealtimeEvent(Final(i % 2 ? "S1" : "S2", big));
  }
  ASSERT_TRUE(logs_.Contains("Channel full for subscriber"));

  // It hangs up its side but keeps the socket: the reader ends, and the
  // blocked write has to end with it rather than by its time-out.
  page.next_layer().shutdown(net::socket_base::shutdown_send);
  ASSERT_TRUE(WaitUntil([&] { return logs_.Contains("[CopilotWS] Client disconnected"); }));
  ASSERT_TRUE(
      WaitUntil([&] { return logs_.Contains("[UnsubscribeRealtimeEvents] Subscriber removed"); }));
  for (const auto& line : logs_.Lines()) {
    if (line.find("[CopilotWS] Failed to") != std::string::npos) {
      EXPECT_EQ(line.find("timeout"), std::string::npos) << line;
    }
  }
}

// The page's live channel and its event stream take long-lived slots, not
// the ones requests need; past the bound of those both are answered 503.
TEST_F(CopilotWSTest, ThePagesChannelsTakeLongLivedSlots) {
  server::ServerOptions options;
  // Two request slots: the refused connections below linger in them as they
  // close, and a new one makes room by ending the oldest of those; with one
  // slot the server takes no more than two such at a time, and a third came
  // before the first had left.
  options.max_connections = 2;
  options.max_long_lived = 2;
  Serve(true, options);
  namespace st = server::testing;
  const std::string close = "Connection: close\r\n";
  auto stream = [&](st::RawClient& c) {
    if (!c.Send(st::GetRequest(server_->host(), "/api/telemetry/stream", close))) return 0;
    auto head = c.ReadHead();
    if (!head) return 0;
    if (head->status == 200 && c.ReadChunk() != "data: {\"connected\": true}\n\n") return -1;
    return head->status;
  };
  Peer page(port());
  ASSERT_TRUE(page.ok()) << page.error();
  st::RawClient events(port());
  ASSERT_EQ(stream(events), 200);
  // The request slots are free for requests.
  st::RawClient status(port());
  ASSERT_TRUE(status.Send(st::GetRequest(server_->host(), "/auth/status", close)));
  EXPECT_EQ(status.ReadResponse().status, 200);
  EXPECT_TRUE(status.ReadsEof());

  logs_.Clear();
  st::RawClient events2(port());
  EXPECT_EQ(stream(events2), 503);
  EXPECT_TRUE(events2.ReadsEof());
  Peer second(port());
  EXPECT_FALSE(second.ok());
  EXPECT_THAT(second.error(), HasSubstr("503"));
  EXPECT_TRUE(logs_.Contains("[CopilotWS] Failed to upgrade connection: "));
  base::FlushLogLines();  // a second refusal within a second is held back until then
  EXPECT_EQ(CountLines(logs_, "[server] 2 long-lived connections already, refusing another"), 2u);
  // The page's own channel still works.
  page.Request("r", {{"action", "pin-prompt"}, {"prompt-id", 0}});
  EXPECT_EQ(page.Take(1), std::vector<std::string>{Panel(false, "", "", "")});
}

// How many refusals the lines containing `text` stand for: one each, or the
// count a line carries when it stands for more.
uint64_t Refusals(const base::LogCapture& logs, std::string_view text, size_t* lines) {
  uint64_t total = 0;
  *lines = 0;
  static const std::regex kCount(R"( \((\d+) since the last such line\)$)");
  for (const std::string& line : logs.Lines()) {
    if (line.find(text) == std::string::npos) continue;
    ++*lines;
    std::smatch m;
    total += std::regex_search(line, m, kCount) ? std::stoull(m[1]) : 1;
  }
  return total;
}

// A program that holds the long-lived places and then asks for more (page
// channels and event streams) as fast as it can writes a line a second of
// each refusal, with the count since the last; what is held back comes with
// the flush at shutdown.
TEST_F(CopilotWSTest, RefusedChannelsAndStreamsDoNotFloodTheLog) {
  server::ServerOptions options;
  options.max_long_lived = 1;
  Serve(true, options);
  Peer page(port());
  ASSERT_TRUE(page.ok()) << page.error();
  logs_.Clear();
  constexpr int kRefused = 1000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRefused; ++i) {
    server::testing::RawClient c(port());
    const std::string close = "Connection: close\r\n";
    ASSERT_TRUE(c.Send(
        i % 2 == 0 ? server::testing::UpgradeRequest(server_->host(), close)
                   : server::testing::GetRequest(server_->host(), "/api/telemetry/stream", close)));
    ASSERT_EQ(c.ReadResponse().status, 503) << i;
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  const std::pair<std::string_view, uint64_t> kinds[] = {
      {"[CopilotWS] Failed to upgrade connection: ", kRefused / 2},
      {"[server] 1 long-lived connections already, refusing another from ", kRefused}};
  for (auto [kind, refused] : kinds) {
    SCOPED_TRACE(std::string(kind));
    size_t lines = 0;
    (void)Refusals(logs_, kind, &lines);
    // The first at once, then one a second at most.
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, static_cast<size_t>(seconds) + 1) << seconds << " s";
  }
  base::FlushLogLines();
  for (auto [kind, refused] : kinds) {
    SCOPED_TRACE(std::string(kind));
    size_t lines = 0;
    EXPECT_EQ(Refusals(logs_, kind, &lines), refused);
    EXPECT_LE(lines, static_cast<size_t>(seconds) + 2);
  }
  // The page that holds the place is still served.
  page.Request("r", {{"action", "pin-prompt"}, {"prompt-id", 0}});
  EXPECT_EQ(page.Take(1), std::vector<std::string>{Panel(false, "", "", "")});
}

// --- following the sessions ------------------------------------------------

TEST_F(CopilotWSTest, WithoutASessionManagerTheActionsStillWork) {
  Serve(false);
  Peer page(port());
  ASSERT_TRUE(page.ok()) << page.error();
  ASSERT_TRUE(
      WaitUntil([&] { return logs_.Contains("[CopilotWS] No session manager available"); }));
  page.Request("r", {{"action", "set-you"}, {"speaker", "S1"}});
  EXPECT_EQ(page.Take(3),
            (std::vector<std::string>{Cookie("S1"), Panel(false, "", "", ""), kScroll}));
}

TEST_F(CopilotWSTest, EverySessionIsFollowedAndTheStateCarriesOver) {
  // Nothing runs yet: the connections poll.
  Peer first(port());
  Peer second(port());  // a second tab
  ASSERT_TRUE(first.ok() && second.ok());

  StartCopilot();
  AwaitSubscriptions(2);
  Broadcast({Typed("started"), Final("S1", "one two")});
  const std::vector<std::string> opening = {
      "#status-indicator-wrapper innerHTML status bg-primary-400 Recording",
      NewEntry("innerHTML", 1, "S1", 0, false, "one two"), Panel(true, "", "", ""),
      Ratio("0% accent-400:100%")};
  EXPECT_EQ(first.Take(4), opening);
  EXPECT_EQ(second.Take(4), opening);

  // The stop closes the channels; the next session is subscribed again.
  StopCopilot();
  StartCopilot();
  AwaitSubscriptions(4);
  Broadcast({Partial("S2", "three"), Final("S2", "three four")});
  // Turn numbers go on; the entry is appended; no second banner.
  const std::vector<std::string> next = {
      Entry("#transcript-container", "beforeend", 2, "S2", 1, false, "three", true),
      Ratio("0% accent-400:100%"), "#transcript-text-2 innerHTML three four",
      Ratio("0% accent-400:50% amber-400:50%")};
  EXPECT_EQ(first.Take(4), next);
  EXPECT_EQ(second.Take(4), next);
  EXPECT_THAT(first.UntilProbe(), IsEmpty());
}

// The page's two channels, both open before a call whose service answers at
// once: its first events go out while the start is still running, and both
// channels show them, from the first.
TEST_F(CopilotWSTest, PagesOpenAtTheStartGetTheCallFromItsFirstEvent) {
  answer_ = [](stream::RealtimeHandler& h) {
    h.OnInsightInit(stream::Checklist{{"Intro", false}, {"Budget", false}});
    h.OnStarted();
    h.OnTranscript({"Hello there", "S1", 0, 1, true});
  };
  namespace st = server::testing;
  Peer page(port());
  ASSERT_TRUE(page.ok()) << page.error();
  st::RawClient stream(port());
  ASSERT_TRUE(stream.Send(st::GetRequest(server_->host(), "/api/telemetry/stream")));
  auto head = stream.ReadHead();
  ASSERT_TRUE(head);
  ASSERT_EQ(head->status, 200);
  ASSERT_EQ(stream.ReadChunk(), "data: {\"connected\": true}\n\n");

  StartCopilot();
  EXPECT_EQ(page.Take(5), (std::vector<std::string>{
                              Panel(false, "", "", "Intro-,Budget-"),
                              "#status-indicator-wrapper innerHTML status bg-primary-400 Recording",
                              NewEntry("innerHTML", 1, "S1", 0, false, "Hello there"),
                              Panel(true, "", "", ""), Ratio("0% accent-400:100%")}));
  // The event stream: the realtime events among the telemetry, in order.
  std::vector<std::string> realtime;
  // A bound on the wait (about 10 s of telemetry), not a timing check.
  for (int chunks = 0; chunks < 50 && realtime.size() < 3; ++chunks) {
    auto chunk = stream.ReadChunk();
    if (!chunk) break;
    if (chunk->rfind("event: realtime\n", 0) == 0) realtime.push_back(*chunk);
  }
  EXPECT_EQ(
      realtime,
      (std::vector<std::string>{
          "event: realtime\ndata: {\"type\":\"insight_init\",\"checklist\":[{\"item\":\"Intro\","
          "\"checked\":false},{\"item\":\"Budget\",\"checked\":false}]}\n\n",
          "event: realtime\ndata: {\"type\":\"started\"}\n\n",
          "event: realtime\ndata: {\"type\":\"transcript\",\"segment\":{\"text\":\"Hello there\","
          "\"speaker\":\"S1\",\"start_time\":0,\"end_time\":1,\"is_final\":true}}\n\n"}));
  EXPECT_THAT(page.UntilProbe(), IsEmpty());
  EXPECT_TRUE(
      logs_.Contains("[broadcastRealtimeEvent] type=transcript speaker=S1 text=Hello there "
                     "subscribers=2"));
}

TEST_F(CopilotWSTest, ConnectionsThatEndLeaveNoThreadBehindAndASlowPageNeverBlocksTheSession) {
  // The server keeps an idle worker thread for a while for the next
  // connection (10 s by default); a short stay lets the count settle without
  // a long wait. The connections' own threads are what is counted here.
  server::ServerOptions options;
  options.worker_idle_timeout = std::chrono::milliseconds(100);
  Serve(true, options);
  // A first request, so the server's own threads are all up.
  {
    logs_.Clear();
    auto plain =
        server::testing::Fetch(port(), "GET /api/copilot/ws HTTP/1.1\r\nHost: " + server_->host() +
                                           "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(plain.status, 400);
    // The refusal is answered before its line is written; once the line is
    // in, the handler is past the point where a connection would be logged.
    EXPECT_TRUE(
        WaitUntil([&] { return logs_.Contains("[CopilotWS] Failed to upgrade connection: "); }));
    EXPECT_FALSE(logs_.Contains("[CopilotWS] Client connected"));
  }
  // The process's one deadline timer thread comes with the first deadline.
  base::WithTimeout(base::Context::Background(), std::chrono::seconds(1)).cancel();
  const std::set<std::string> before = Threads();
  StartCopilot();
  size_t subscribed = 0;
  size_t connections = 0;

  // Pages that close, reload and drop, before and during a session.
  for (int round = 0; round < 3; ++round) {
    Peer closing(port());
    Peer dropped(port());
    Peer reloading(port());
    ASSERT_TRUE(closing.ok() && dropped.ok() && reloading.ok());
    connections += 3;
    subscribed += 3;
    AwaitSubscriptions(subscribed);
    Broadcast({Final("S1", "hello")});
    closing.conn().Close(1000, "");
    reloading.conn().Close(1001, "");
    if (round == 1) {
      StopCopilot();  // the session ends under the open pages
      StartCopilot();
    }
  }

  // A page that stops reading while the session sends much more than the
  // socket holds: the fan-out drops its events instead of waiting for it.
  {
    // Open when a call starts, so that call subscribes it before it returns.
    StopCopilot();
    Peer slow(port());
    ASSERT_TRUE(slow.ok());
    ++connections;
    StartCopilot();
    const std::string big(32 * 1024, 'w');
    auto fanOut = std::async(std::launch::async, [&] {
      for (int i = 0; i < 500; ++i) sm_->broadcastRealtimeEvent(Final(i % 2 ? "S1" : "S2", big));
    });
    ASSERT_EQ(fanOut.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the session's fan-out waited for a page";
    EXPECT_TRUE(
        logs_.Contains("[broadcastRealtimeEvent] Channel full for subscriber, dropped event"));
  }  // dropped with unread data, while the server is blocked writing to it

  StopCopilot();  // and its own threads with it
  ASSERT_TRUE(WaitUntil([&] {
    return CountLines(logs_, "[CopilotWS] Client disconnected") == connections;
  })) << CountLines(logs_, "[CopilotWS] Client disconnected")
      << " of " << connections;
  EXPECT_TRUE(WaitUntil([&] { return NewThreads(before).empty(); }))
      << NewThreads(before).size() << " threads started since are still alive";
  // The blocked write ended with the connection, not by running into its
  // time-out.
  for (const auto& line : logs_.Lines()) {
    if (line.find("[CopilotWS] Failed to send") != std::string::npos) {
      EXPECT_EQ(line.find("timeout"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace quendra::routes
