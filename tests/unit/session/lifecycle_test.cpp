/*
 * Tests drive a session manager through start, stop, send, reconnection and realtime event
 * fan-out, with fakes standing in for the realtime and ingest connections. The fixture installs
 * both connection factories before any start. The factories record the config each dial received
 * and can refuse a set number of dials. The realtime factory can also replay a scripted answer
 * from the service before the start returns. Factories may run on the manager's own threads (the
 * reconnect task), so their shared fixture state is read and written under mu_. Captured log lines
 * are matched to check what the manager reports.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "base/log_capture.h"
#include "base/select.h"
#include "core/session_manager.h"
#include "fakes.h"

namespace quendra::core {
namespace {

using testing::FakeIngest;
using testing::FakeRealtime;
using testing::Recorder;

// Builds a frame of n copies of v from source src with a default timestamp; F(5) is four samples
// of 5 from "mic".
capture::Frame F(int16_t v, size_t n = 4, std::string src = "mic") {
  return capture::Frame{std::vector<int16_t>(n, v), {}, std::move(src)};
}

class SessionTest : public ::testing::Test {
 protected:
  // The quiet microphone is installed before the manager exists, and both factories are set before
  // any test starts a session.
  void SetUp() override {
    quendra::testing::InstallQuietMic();
    sm_ = NewSessionManager(testing::TestConfig());
    sm_->SetRealtimeFactoryForTesting(
        [this](const base::ContextPtr&, const stream::RealtimeConfig& cfg,
               std::shared_ptr<stream::RealtimeHandler> h) -> RealtimeStreamResult {
          // The answer is copied under the lock but called without it, so an answer may itself use
          // the fixture's locked accessors or call into the manager.
          std::function<void(stream::RealtimeHandler&)> answer;
          {
            std::lock_guard lock(mu_);
            realtimeCfg_ = cfg;
            handler_ = h;
            answer = answer_;
          }
          // The connection's reader runs from here on: a service that
          // answers at once sends before the start has returned.
          if (answer) answer(*h);
          std::lock_guard lock(mu_);
          // Refusal is checked after the answer ran, so a refused dial still delivers the answer's
          // events to the handler; with dialRefuse_ at 1 the next dial fails and the one after
          // succeeds.
          if (dialRefuse_ > 0) {
            --dialRefuse_;
            return {nullptr, Error("dial realtime ws: connection refused")};
          }
          // Each successful dial replaces realtime_, so it always names the latest connection.
          realtime_ = std::make_shared<FakeRealtime>(rec_);
          return {realtime_, {}};
        });
    // Every ingest dial is counted, refused ones included, and the last config seen is kept for
    // the reconnection tests.
    sm_->SetIngestFactoryForTesting([this](const base::ContextPtr&, const stream::Config& cfg) {
      std::lock_guard lock(mu_);
      ++ingestCalls_;
      ingestCfg_ = cfg;
      if (ingestRefuse_ > 0) {
        --ingestRefuse_;
        return IngestStreamResult{nullptr, Error("dial ingest ws: connection refused")};
      }
      // The failure count goes to this stream only; resetting it to -1 keeps later reconnections
      // from inheriting it.
      auto s = std::make_shared<FakeIngest>(rec_, ingestFailAfter_);
      ingestFailAfter_ = -1;
      ingest_.push_back(s);
      return IngestStreamResult{s, {}};
    });
    // A 5 ms base keeps reconnection backoff short; the backoff test raises it to an hour.
    sm_->SetReconnectBaseForTesting(std::chrono::milliseconds(5));
  }

  void TearDown() override {
    // The manager is released first, while the audio backend installed in SetUp is still in place.
    sm_.reset();
    platform::audio::SetBackend(nullptr);
  }

  // Locked because the realtime factory writes handler_ from whichever thread dials.
  std::shared_ptr<stream::RealtimeHandler> Handler() {
    std::lock_guard lock(mu_);
    return handler_;
  }
  // Locked because reconnections dial ingest from the manager's reconnect task.
  int IngestCalls() {
    std::lock_guard lock(mu_);
    return ingestCalls_;
  }

  base::ContextPtr bg_ = base::Context::Background();
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<SessionManager> sm_;
  // Guards every field below that a factory writes.
  std::mutex mu_;
  stream::RealtimeConfig realtimeCfg_;
  stream::Config ingestCfg_;
  std::shared_ptr<stream::RealtimeHandler> handler_;
  std::shared_ptr<FakeRealtime> realtime_;
  std::vector<std::shared_ptr<FakeIngest>> ingest_;
  int ingestCalls_ = 0;
  // Number of coming ingest dials to refuse, counted down one per refusal.
  int ingestRefuse_ = 0;
  int dialRefuse_ = 0;
  // What the realtime service sends as soon as it is connected.
  std::function<void(stream::RealtimeHandler&)> answer_;
  // Handed to the next ingest stream only.
  int ingestFailAfter_ = -1;
};

// --- state table -----------------------------------------------------------

TEST_F(SessionTest, CopilotStartBuildsTheStreamerFromSettings) {
  // Surrounding spaces and the trailing newline are expected to be trimmed before the cookie
  // becomes a header.
  sm_->SetSessionCookie("  quendra.sid=abc \n");
  sm_->SetUserSpeakerId("spk-1");
  // The start returns an error value, so ASSERT_FALSE means it succeeded; "call-9", 3 and true are
  // expected as call_id, max_speakers and yolo_mode.
  ASSERT_FALSE(sm_->StartCopilot(bg_, "sales", "objections", "ctx", "call-9", 3, true));
  EXPECT_TRUE(sm_->Active());
  EXPECT_TRUE(sm_->CopilotMode());
  EXPECT_EQ(sm_->SessionID().size(), 32u);
  EXPECT_EQ(realtimeCfg_.headers.at("Cookie"), "quendra.sid=abc");
  EXPECT_EQ(realtimeCfg_.user_speaker_id, "spk-1");
  EXPECT_EQ(realtimeCfg_.call_id, "call-9");
  EXPECT_EQ(realtimeCfg_.max_speakers, 3);
  EXPECT_TRUE(realtimeCfg_.yolo_mode);
  // The sample rate comes from the manager's config, not from the start's arguments.
  EXPECT_EQ(realtimeCfg_.sample_rate, 16000);
  const Telemetry t = sm_->TelemetrySnapshot();
  EXPECT_TRUE(t.StreamConnected);
  EXPECT_NE(t.StartedAt, TimePoint{});
}

// Every start while a copilot session runs returns no error yet changes nothing: same id, same
// mode, no ingest dial.
TEST_F(SessionTest, StartsWhileActiveChangeNothing) {
  ASSERT_FALSE(sm_->StartCopilot(bg_, "a", "b", "", "", 4));
  const std::string id = sm_->SessionID();
  base::LogCapture logs;
  EXPECT_FALSE(sm_->Start(bg_));
  EXPECT_FALSE(sm_->StartCopilot(bg_, "x", "y", "", "", 4));
  EXPECT_TRUE(logs.Contains("[StartCopilot] Already active, returning"));
  EXPECT_FALSE(sm_->StartMonitoring(bg_));
  EXPECT_TRUE(logs.Contains("[StartMonitoring] Already active=true or monitoring=false, skipping"));
  EXPECT_EQ(sm_->SessionID(), id);
  EXPECT_TRUE(sm_->CopilotMode());
  EXPECT_FALSE(sm_->Monitoring());
  EXPECT_EQ(IngestCalls(), 0);
}

// Stop is expected to be repeatable and to keep the session id, while sends after it fail with
// "session inactive".
TEST_F(SessionTest, StopTwiceAndAfterStop) {
  ASSERT_FALSE(sm_->StartCopilot(bg_, "a", "b", "", "", 4));
  const std::string id = sm_->SessionID();
  EXPECT_FALSE(sm_->Stop(bg_));
  EXPECT_TRUE(realtime_->stopped);
  EXPECT_FALSE(sm_->Stop(bg_));
  EXPECT_FALSE(sm_->Active());
  EXPECT_EQ(sm_->SessionID(), id);
  Error err = sm_->Send(bg_, F(5));
  EXPECT_EQ(err.text(), "session inactive");
  EXPECT_FALSE(sm_->TelemetrySnapshot().StreamConnected);
}

// A separate manager whose config has no realtime url; the 32-character id shows the id is made
// before the url check fails.
TEST_F(SessionTest, CopilotWithoutUrlFailsAndClosesItsSubscriberSet) {
  Config c = testing::TestConfig();
  c.ingest.realtime_url.clear();
  auto sm = NewSessionManager(c);
  Error err = sm->StartCopilot(bg_, "a", "b", "", "", 4);
  EXPECT_EQ(err.text(), "realtime websocket url is required");
  EXPECT_FALSE(sm->Active());
  EXPECT_EQ(sm->SessionID().size(), 32u);
  // The failed start leaves no set behind whose channels would never close.
  EXPECT_EQ(sm->SubscribeRealtimeEvents(), nullptr);
}

// Stop closes every subscriber channel and drops the set, so unsubscribing an already closed
// channel must be harmless.
TEST_F(SessionTest, ReplacingALeftOverSetClosesItsChannels) {
  ASSERT_FALSE(sm_->StartCopilot(bg_, "a", "b", "", "", 4));
  auto ch = sm_->SubscribeRealtimeEvents();
  ASSERT_NE(ch, nullptr);
  ASSERT_FALSE(sm_->Stop(bg_));
  EXPECT_TRUE(ch->Closed());
  EXPECT_EQ(sm_->SubscribeRealtimeEvents(), nullptr);
  sm_->UnsubscribeRealtimeEvents(ch);  // already closed by Stop: no second close, no failure
  EXPECT_TRUE(ch->Closed());
}

// A refused ingest dial fails Start with the dial's error and must leave no spool directory for
// the new id.
TEST_F(SessionTest, RecordingWhoseIngestFailsLeavesNoSpool) {
  ingestRefuse_ = 1;
  Error err = sm_->Start(bg_);
  EXPECT_EQ(err.text(), "dial ingest ws: connection refused");
  EXPECT_FALSE(sm_->Active());
  EXPECT_FALSE(std::filesystem::exists(SpoolDir(sm_->SessionID())));
}

TEST_F(SessionTest, SessionConfigUpdateReachesTheNextReconnection) {
  // The first ingest stream fails on its first write, so the first send triggers a reconnection.
  ingestFailAfter_ = 0;
  ASSERT_FALSE(sm_->Start(bg_));
  EXPECT_EQ(ingestCfg_.session_id, sm_->SessionID());
  SessionConfig sc = sm_->GetConfig().session;
  sc.sample_rate = 48000;
  sc.channels = 2;
  sm_->UpdateSessionConfig(sc);
  (void)sm_->Send(bg_, F(1));     // fails and asks for a reconnection
  // The recorder gets its first frame only once the reconnected stream replays the spooled one, so
  // by then the reconnection config has been captured.
  ASSERT_TRUE(rec_->WaitFor(1));  // the replay after reconnecting
  EXPECT_EQ(ingestCfg_.sample_rate, 48000);
  EXPECT_EQ(ingestCfg_.channels, 2);
  ASSERT_FALSE(sm_->Stop(bg_));
}

// A speaker id set while idle is expected to be kept and used by the next copilot start.
TEST_F(SessionTest, UserSpeakerWhileIdleIsStoredForTheNextStart) {
  EXPECT_FALSE(sm_->UpdateUserSpeaker(bg_, "me"));
  ASSERT_FALSE(sm_->StartCopilot(bg_, "a", "b", "", "", 4));
  EXPECT_EQ(realtimeCfg_.user_speaker_id, "me");
  EXPECT_TRUE(realtimeCfg_.headers.empty());  // no cookie stored, no header
}

// --- send path and telemetry -------------------------------------------------

TEST_F(SessionTest, SuccessfulSendsUpdateTelemetry) {
  ASSERT_FALSE(sm_->StartCopilot(bg_, "a", "b", "", "", 4));
  ASSERT_FALSE(sm_->Send(bg_, F(16384, 100, "mixed")));
  ASSERT_FALSE(sm_->Send(bg_, F(0, 10, "System Output")));
  ASSERT_FALSE(sm_->Send(bg_, capture::Frame{{}, {}, "mic"}));
  Telemetry t = sm_->TelemetrySnapshot();
  EXPECT_EQ(t.MicLevel, kMinusInf);  // the empty frame came last
  EXPECT_EQ(t.SystemLevel, kMinusInf);
  // The expectation counts each frame's samples at two bytes plus 16 per frame:
  // (200+16)+(20+16)+(0+16) = 268.
  EXPECT_EQ(t.BytesSent, uint64_t(200 + 16 + 20 + 16 + 16));
  ASSERT_FALSE(sm_->Send(bg_, F(16384, 100, "mixed")));
  // A "mixed" frame updates the microphone level: 16384 of full scale 32768 is one half, and
  // 20·log10(0.5) ≈ -6.02 dB.
  EXPECT_NEAR(sm_->TelemetrySnapshot().MicLevel, -6.02, 0.01);

  // A frame sent with its own timestamp keeps it, while one with a default timestamp is expected
  // to be given one.
  const auto stamp = std::chrono::system_clock::time_point(std::chrono::seconds(1234));
  ASSERT_FALSE(sm_->Send(bg_, capture::Frame{{1}, stamp, "mic"}));
  EXPECT_EQ(rec_->Frames().back().timestamp, stamp);
  EXPECT_NE(rec_->Frames().front().timestamp, TimePoint{});
}

TEST_F(SessionTest, RecordingReplaysSpoolBeforeNewFramesAfterReconnect) {
  // Four dials in all are expected: the first, two refused reconnections, then one that works.
  ingestFailAfter_ = 2;  // the first connection dies after two frames
  ingestRefuse_ = 0;
  ASSERT_FALSE(sm_->Start(bg_));
  {
    std::lock_guard lock(mu_);
    ingestRefuse_ = 2;  // and the next two attempts are refused
  }
  // Send errors are ignored, since frames written while disconnected are expected to be spooled
  // rather than lost.
  for (int16_t i = 1; i <= 6; ++i) (void)sm_->Send(bg_, F(i));
  // Keep sending until the reconnect task is back and the spool drained.
  int16_t next = 7;
  // Sending goes on until the stream is back and the spool is empty, so replayed and new frames
  // interleave under load.
  while (
      !(sm_->TelemetrySnapshot().StreamConnected && sm_->TelemetrySnapshot().BufferedFrames == 0)) {
    (void)sm_->Send(bg_, F(next++));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // paces the producer only
  }
  ASSERT_FALSE(sm_->Send(bg_, F(next++)));
  auto frames = rec_->Frames();
  // next is one past the last number sent, so every frame 1..next-1 must arrive once, in order,
  // with no gap.
  ASSERT_EQ(frames.size(), size_t(next - 1));
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].samples[0], int16_t(i + 1)) << i;
  EXPECT_EQ(IngestCalls(), 4);
  const Telemetry t = sm_->TelemetrySnapshot();
  EXPECT_TRUE(t.LastError.empty());
  EXPECT_EQ(t.BufferedFrames, 0);
  const std::string dir = SpoolDir(sm_->SessionID());
  ASSERT_FALSE(sm_->Stop(bg_));
  // Stopping a recording removes its spool directory.
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(SessionTest, StopDuringBackoffJoinsTheReconnectTask) {
  // An hour-long backoff holds the reconnect task asleep after its first refused attempt.
  sm_->SetReconnectBaseForTesting(std::chrono::hours(1));
  ingestFailAfter_ = 0;
  ASSERT_FALSE(sm_->Start(bg_));
  {
    std::lock_guard lock(mu_);
    ingestRefuse_ = 1000;
  }
  Error err = sm_->Send(bg_, F(1));
  EXPECT_EQ(err.text(), "write: broken pipe");
  // The failed frame is kept in the spool, not dropped.
  EXPECT_EQ(sm_->TelemetrySnapshot().BufferedFrames, 1);
  // A second failure while reconnecting does not start another attempt.
  (void)sm_->Send(bg_, F(2));
  while (IngestCalls() < 2) std::this_thread::yield();
  // Stop has to cancel the sleeping task and join it, and the dial count staying at 2 shows no
  // other attempt started.
  ASSERT_FALSE(sm_->Stop(bg_));
  const int calls = IngestCalls();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(sm_->LiveTasksForTesting(), 0);
  const Telemetry t = sm_->TelemetrySnapshot();
  EXPECT_EQ(t.BufferedFrames, 0);
  EXPECT_FALSE(t.StreamConnected);
}

// --- fan-out -----------------------------------------------------------------

TEST_F(SessionTest, IdleSubscriberLosesEventsTheOtherDoesNot) {
  // No subscriber set exists before the first copilot start, so subscribing gives null.
  EXPECT_EQ(sm_->SubscribeRealtimeEvents(), nullptr);  // before the first copilot start
  ASSERT_FALSE(sm_->StartCopilot(bg_, "a", "b", "", "", 4));
  auto idle = sm_->SubscribeRealtimeEvents();
  auto busy = sm_->SubscribeRealtimeEvents();
  ASSERT_TRUE(idle && busy);
  base::LogCapture logs;
  auto h = Handler();
  int received = 0;
  // busy is drained after every event and never fills, while idle is never read and fills to
  // capacity.
  for (int i = 0; i < 150; ++i) {
    h->OnSpeakersUpdated(i + 1);
    while (busy->TryReceive()) ++received;
  }
  EXPECT_EQ(received, 150);
  EXPECT_EQ(idle->Size(), kSubscriberCapacity);
  // A full channel drops the newest events, so the oldest one, with MaxSpeakers 1, is still at the
  // front.
  EXPECT_EQ(idle->TryReceive()->MaxSpeakers, 1);  // the first 100 were kept
}

TEST_F(SessionTest, LostEventsAreLoggedOnceASecondWithACount) {
  ASSERT_FALSE(sm_->StartCopilot(bg_, "a", "b", "", "", 4));
  auto idle = sm_->SubscribeRealtimeEvents();
  ASSERT_TRUE(idle);
  base::LogCapture logs;
  auto h = Handler();
  const auto start = std::chrono::steady_clock::now();
  // With capacity 100, 1900 of these 2000 events are dropped.
  for (int i = 0; i < 2000; ++i) h->OnSpeakersUpdated(i + 1);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  // Stop flushes the drop count still pending from the last rate-limited line.
  ASSERT_FALSE(sm_->Stop(bg_));  // reports what the last second held back
  const std::regex line(
      R"(\[broadcastRealtimeEvent\] Channel full for subscriber, dropped event type=speakers_updated \((\d+) dropped since the last such line\))");
  int lines = 0;
  int64_t reported = 0;
  for (const auto& l : logs.Lines()) {
    std::smatch m;
    if (l.find("Channel full") == std::string::npos) continue;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    ++lines;
    reported += std::stoll(m[1]);
  }
  // The counts on all lines together must equal every dropped event.
  EXPECT_EQ(reported, 2000 - static_cast<int64_t>(kSubscriberCapacity));
  // The first loss at once, one line a second after it, and the rest at the stop.
  EXPECT_GE(lines, 2);
  // One line at the first drop, at most one per elapsed second, and one more at stop.
  EXPECT_LE(lines, 2 + seconds + 1);
}

TEST_F(SessionTest, SubscribersShareImmutablePayloads) {
  ASSERT_FALSE(sm_->StartCopilot(bg_, "a", "b", "", "", 4));
  auto a = sm_->SubscribeRealtimeEvents();
  auto b = sm_->SubscribeRealtimeEvents();
  base::LogCapture logs;
  Handler()->OnTranscript(stream::TranscriptSegment{"hello", "S1", 0, 1, true});
  auto ea = a->TryReceive(), eb = b->TryReceive();
  ASSERT_TRUE(ea && eb);
  EXPECT_EQ(ea->Type, "transcript");
  // Both subscribers are expected to get the same segment object, not a copy each.
  EXPECT_EQ(ea->Segment.get(), eb->Segment.get());
  EXPECT_TRUE(logs.Contains(
      "[broadcastRealtimeEvent] type=transcript speaker=S1 text=hello subscribers=2"));
  sm_->UnsubscribeRealtimeEvents(a);
  EXPECT_TRUE(a->Closed());
  EXPECT_TRUE(logs.Contains("[UnsubscribeRealtimeEvents] Subscriber removed, remaining=1"));
}

TEST_F(SessionTest, AdapterMapsEveryCallToOneEvent) {
  ASSERT_FALSE(sm_->StartCopilot(bg_, "a", "b", "", "", 4));
  auto ch = sm_->SubscribeRealtimeEvents();
  auto h = Handler();
  h->OnError("bad");
  h->OnInsightChunk("c");
  h->OnInsightComplete("done");
  h->OnInsightInit(stream::Checklist{{"ask budget", false}});
  h->OnInsightUpdate(std::make_shared<stream::StructuredInsight>(), nullptr);
  h->OnPartialTranscript({"p", "", 0, 0, false});
  h->OnSpeakerMerge(stream::SpeakerMergeEvent{stream::MergeMap{{"S2", "S1"}}, "same", {}});
  h->OnSpeakersUpdated(0);
  h->OnStarted();
  h->OnStopped();
  h->OnTranscript({"t", "", 0, 0, true});
  const char* want[] = {"error",         "insight_chunk",    "insight_complete",
                        "insight_init",  "insight_update",   "partial_transcript",
                        "speaker_merge", "speakers_updated", "started",
                        "stopped",       "transcript"};
  // Each handler call gives exactly one event of its type, in call order, and nothing more.
  for (const char* type : want) {
    auto e = ch->TryReceive();
    ASSERT_TRUE(e) << type;
    EXPECT_EQ(e->Type, type);
  }
  EXPECT_FALSE(ch->TryReceive());
}

// --- pages waiting for a call --------------------------------------------------

// What a channel holds now: each event's type, and the text of its segment.
std::vector<std::string> Drain(const EventChannelPtr& ch) {
  std::vector<std::string> got;
  while (auto e = ch->TryReceive())
    got.push_back(e->Type + (e->Segment ? " " + e->Segment->text : ""));
  return got;
}

TEST_F(SessionTest, AFollowerWaitingAtTheStartGetsTheCallFromItsFirstEvent) {
  // The service sends these two events while the start is still dialling.
  answer_ = [](stream::RealtimeHandler& h) {
    h.OnInsightInit(stream::Checklist{{"ask budget", false}});
    h.OnTranscript({"hello", "S1", 0, 1, true});
  };
  base::LogCapture logs;
  auto follower = sm_->FollowRealtimeEvents();
  // Before any call, joining gives null and the wake channel is empty.
  EXPECT_EQ(sm_->JoinRealtimeEvents(follower), nullptr);  // no call yet
  EXPECT_FALSE(follower->Wake()->TryReceive());

  ASSERT_FALSE(sm_->StartCopilot(bg_, "a", "b", "", "", 4));
  // The start is expected to wake the follower through its wake channel.
  EXPECT_TRUE(follower->Wake()->TryReceive());  // the start wakes it
  auto ch = sm_->JoinRealtimeEvents(follower);
  ASSERT_NE(ch, nullptr);
  Handler()->OnTranscript({"again", "S1", 1, 2, true});
  EXPECT_EQ(Drain(ch),
            (std::vector<std::string>{"insight_init", "transcript hello", "transcript again"}));
  size_t subscribed = 0;
  for (const auto& l : logs.Lines())
    subscribed += l.find("[SubscribeRealtimeEvents] New subscriber") != std::string::npos;
  // Waking and joining together register exactly one subscriber.
  EXPECT_EQ(subscribed, 1u);
  EXPECT_TRUE(logs.Contains("[SubscribeRealtimeEvents] New subscriber, total=1"));
  EXPECT_TRUE(logs.Contains(
      "[broadcastRealtimeEvent] type=transcript speaker=S1 text=hello subscribers=1"));

  // The stop closes it; the next call gives a new channel, again from its
  // first event.
  ASSERT_FALSE(sm_->Stop(bg_));
  EXPECT_TRUE(ch->Closed());
  // After the stop there is no call to join until the next start.
  EXPECT_EQ(sm_->JoinRealtimeEvents(follower), nullptr);
  ASSERT_FALSE(sm_->StartCopilot(bg_, "a", "b", "", "", 4));
  auto next = sm_->JoinRealtimeEvents(follower);
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next, ch);
  // The second call's channel again starts from its own first events.
  EXPECT_EQ(Drain(next), (std::vector<std::string>{"insight_init", "transcript hello"}));
  sm_->UnsubscribeRealtimeEvents(next);
  sm_->UnfollowRealtimeEvents(follower);
  EXPECT_TRUE(next->Closed());
}

TEST_F(SessionTest, AFailedStartClosesTheChannelItGaveAFollower) {
  auto follower = sm_->FollowRealtimeEvents();
  EventChannelPtr during;
  // The answer joins from inside the dial, before the start has failed.
  answer_ = [&](stream::RealtimeHandler&) { during = sm_->JoinRealtimeEvents(follower); };
  dialRefuse_ = 1;
  EXPECT_EQ(sm_->StartCopilot(bg_, "a", "b", "", "", 4).text(),
            "dial realtime ws: connection refused");
  ASSERT_NE(during, nullptr);  // woken while the start dialled
  EXPECT_TRUE(during->Closed());
  // A channel the failed start gave and nobody took is not handed out.
  answer_ = nullptr;
  dialRefuse_ = 1;
  // A refused start returns an error, so this time EXPECT_TRUE.
  EXPECT_TRUE(sm_->StartCopilot(bg_, "a", "b", "", "", 4));
  // Nobody joined during this failed start, and no channel is left waiting for the follower.
  EXPECT_EQ(sm_->JoinRealtimeEvents(follower), nullptr);
  // The follower is still there for the call that works.
  ASSERT_FALSE(sm_->StartCopilot(bg_, "a", "b", "", "", 4));
  auto ch = sm_->JoinRealtimeEvents(follower);
  ASSERT_NE(ch, nullptr);
  EXPECT_FALSE(ch->Closed());
  sm_->UnfollowRealtimeEvents(follower);
}

TEST_F(SessionTest, AFollowerThatLeavesBeforeTakingItsChannelIsNoSubscriberAnyMore) {
  auto follower = sm_->FollowRealtimeEvents();
  ASSERT_FALSE(sm_->StartCopilot(bg_, "a", "b", "", "", 4));
  ASSERT_TRUE(follower->Wake()->TryReceive());
  base::LogCapture logs;
  sm_->UnfollowRealtimeEvents(follower);
  // Leaving after the wake but before joining removes the subscription the start made for it.
  EXPECT_TRUE(logs.Contains("[UnsubscribeRealtimeEvents] Subscriber removed, remaining=0"));
  // Its channel would fill up and lose events, each loss logged.
  for (int i = 0; i < 150; ++i) Handler()->OnSpeakersUpdated(i + 1);
  EXPECT_FALSE(logs.Contains("Channel full"));
  // Nor is it given one by the next call.
  ASSERT_FALSE(sm_->Stop(bg_));
  ASSERT_FALSE(sm_->StartCopilot(bg_, "a", "b", "", "", 4));
  // An unfollowed follower gets no subscription, and no wake, from later starts.
  EXPECT_FALSE(logs.Contains("New subscriber"));
  EXPECT_FALSE(follower->Wake()->TryReceive());
}

TEST_F(SessionTest, AFollowerThatComesDuringACallSubscribesWhenItAsks) {
  ASSERT_FALSE(sm_->StartCopilot(bg_, "a", "b", "", "", 4));
  Handler()->OnStarted();
  base::LogCapture logs;
  auto follower = sm_->FollowRealtimeEvents();
  // A follower arriving during a call is not woken; it subscribes only when it joins.
  EXPECT_FALSE(follower->Wake()->TryReceive());
  auto ch = sm_->JoinRealtimeEvents(follower);
  ASSERT_NE(ch, nullptr);
  EXPECT_TRUE(logs.Contains("[SubscribeRealtimeEvents] New subscriber, total=1"));
  Handler()->OnStopped();
  // Only events after the join reach it: "started" came before and is missing.
  EXPECT_EQ(Drain(ch), std::vector<std::string>{"stopped"});  // from where it asked
  ASSERT_FALSE(sm_->Stop(bg_));
  EXPECT_TRUE(ch->Closed());
  EXPECT_EQ(sm_->JoinRealtimeEvents(follower), nullptr);
  sm_->UnfollowRealtimeEvents(follower);
}

// --- races -------------------------------------------------------------------

// Pages that wait for calls on their own threads, woken by each start while
// the service already sends: each sees every call whole, in order, once.
TEST_F(SessionTest, FollowersWokenByStartsSeeEveryCallWholeAndOnce) {
  // Each call sends 1 and 2 while dialling and 3 after the start, so every follower must see 1,2,3
  // once per call.
  constexpr int kCalls = 20;
  constexpr int kFollowers = 4;
  answer_ = [](stream::RealtimeHandler& h) {
    h.OnSpeakersUpdated(1);
    h.OnSpeakersUpdated(2);
  };
  auto quit = base::WithCancel(bg_);
  std::atomic<int> following{0};
  std::atomic<int> callsSeen{0};  // channels seen closed, over all followers
  std::vector<std::vector<int64_t>> seen(kFollowers);
  std::vector<std::thread> pages;
  for (int p = 0; p < kFollowers; ++p) {
    // Each page waits on quit and on either its open channel or its wake channel, joining at a
    // wake and dropping the channel when it closes.
    pages.emplace_back([&, p] {
      auto follower = sm_->FollowRealtimeEvents();
      ++following;
      EventChannelPtr ch;
      bool running = true;
      while (running) {
        base::Selector sel;
        sel.OnDone(quit.ctx, [&] { running = false; });
        if (ch) {
          sel.OnReceive<RealtimeEvent>(ch, [&](base::RecvResult<RealtimeEvent> r) {
            if (r.status == base::RecvStatus::kValue) {
              seen[p].push_back(r.value->MaxSpeakers);
            } else {
              ch.reset();
              // A closed channel marks one call fully read by this page.
              ++callsSeen;
            }
          });
        } else {
          sel.OnReceive<bool>(follower->Wake(), [&](base::RecvResult<bool>) {
            ch = sm_->JoinRealtimeEvents(follower);
          });
        }
        sel.Wait();
      }
      sm_->UnsubscribeRealtimeEvents(ch);
      sm_->UnfollowRealtimeEvents(follower);
    });
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls until done or the shared 20-second deadline, whichever comes first.
  auto waitFor = [&](auto done) {
    while (!done() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  };
  // ASSERTs inside a lambda return only from the lambda, so the pages are still cancelled and
  // joined after a failure.
  [&] {
    ASSERT_TRUE(waitFor([&] { return following == kFollowers; }));
    for (int call = 1; call <= kCalls; ++call) {
      ASSERT_FALSE(sm_->StartCopilot(bg_, "a", "b", "", "", 4));
      Handler()->OnSpeakersUpdated(3);
      ASSERT_FALSE(sm_->Stop(bg_));
      // Each page has taken and read this call before the next one starts.
      ASSERT_TRUE(waitFor([&] { return callsSeen == kFollowers * call; }))
          << "call " << call << ": " << callsSeen << " channels seen closed";
    }
  }();
  quit.cancel();
  for (auto& t : pages) t.join();
  std::vector<int64_t> want;
  for (int call = 0; call < kCalls; ++call) want.insert(want.end(), {1, 2, 3});
  for (int p = 0; p < kFollowers; ++p) EXPECT_EQ(seen[p], want) << "follower " << p;
}

TEST_F(SessionTest, HammeredLifecycleLeavesNothingBehind) {
  std::vector<std::thread> threads;
  // Six threads each run 30 steps, cycling through five operations with offset t, so at any moment
  // different threads run different ones.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 30; ++i) {
        switch ((t + i) % 5) {
          case 0: (void)sm_->Start(bg_); break;
          case 1: (void)sm_->StartCopilot(bg_, "a", "b", "", "", 4); break;
          case 2: (void)sm_->Stop(bg_); break;
          case 3: (void)sm_->StartMonitoring(bg_); break;
          default: sm_->StopMonitoring(); break;
        }
        if (auto ch = sm_->SubscribeRealtimeEvents()) sm_->UnsubscribeRealtimeEvents(ch);
        (void)sm_->Send(bg_, F(1));
      }
    });
  }
  for (auto& th : threads) th.join();
  (void)sm_->Stop(bg_);
  sm_->StopMonitoring();
  EXPECT_FALSE(sm_->Active());
  EXPECT_FALSE(sm_->Monitoring());
  EXPECT_EQ(sm_->LiveTasksForTesting(), 0);
  EXPECT_EQ(sm_->SubscribeRealtimeEvents(), nullptr);
}

TEST_F(SessionTest, CallerSignalEndingStopsTheSession) {
  // The session is started with a cancellable context, and cancelling it must stop the session.
  auto caller = base::WithCancel(bg_);
  ASSERT_FALSE(sm_->StartCopilot(caller.ctx, "a", "b", "", "", 4));
  auto ch = sm_->SubscribeRealtimeEvents();
  caller.cancel();
  // The watcher stops the session; the subscriber sees its channel close.
  auto r = ch->Receive(base::WithTimeout(bg_, std::chrono::seconds(20)).ctx);
  EXPECT_EQ(r.status, base::RecvStatus::kClosed);
  EXPECT_FALSE(sm_->Active());
}

}  // namespace
}  // namespace quendra::core
