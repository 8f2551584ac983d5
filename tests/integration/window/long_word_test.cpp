// A long unbroken word (an address, a long number) in the real window
// (WebKitGTK on a private X server) wraps inside its box: in a live call's
// transcript entry, prompt, checklist item and alert, and on a call's page.
// Nothing it stands in grows wider than its container, and no container
// scrolls sideways.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "program_window.h"

namespace quendra {
namespace {

using nlohmann::json;
using testing::ProgramWindowTest;
using testing::WaitFor;

// 300 characters without a break opportunity.
std::string LongWord() {
  std::string word;
  for (int i = 0; i < 300; ++i) word += "0123456789abcdef"[i % 16];
  return word;
}

// For each element whose own text holds `word` inside `container`: how far
// it, or any box between it and the container, reaches past the
// container's right edge or scrolls sideways; and how far the container
// itself scrolls sideways. Answers {holders, past, scrolls} in pixels.
std::string MeasureScript(const std::string& container, const std::string& word) {
  return "(() => { const word = " + json(word).dump() + "; const box = " + container +
         R"(;
    const right = box.getBoundingClientRect().right;
    const holders = [];
    const walk = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
    for (let t = walk.nextNode(); t; t = walk.nextNode()) {
      if (t.data.includes(word)) holders.push(t.parentElement);
    }
    let past = 0;
    for (const h of holders) {
      for (let e = h; e && e !== box; e = e.parentElement) {
        past = Math.max(past, Math.ceil(e.getBoundingClientRect().right - right));
        if (e.clientWidth > 0) past = Math.max(past, e.scrollWidth - e.clientWidth);
      }
    }
    return {holders: holders.length, past, scrolls: box.scrollWidth - box.clientWidth};
  })())";
}

class LongWordTest : public ProgramWindowTest {
 protected:
  const std::string word_ = LongWord();

  // Waits until `container` shows the word in `holders` elements, then
  // expects none of them to reach past it and it not to scroll sideways.
  void ExpectWrapped(const std::string& container, int holders) {
    SCOPED_TRACE(container);
    json m;
    ASSERT_TRUE(WaitFor([&] {
      m = EvalJson(MeasureScript(container, word_));
      return m.is_object() && m["holders"] == holders;
    })) << "the word is not shown "
        << holders << " times: " << m.dump();
    EXPECT_LE(m["past"].get<int>(), 0) << "the word runs out of its box";
    EXPECT_EQ(m["scrolls"].get<int>(), 0) << "the container scrolls sideways";
  }
};

TEST_F(LongWordTest, ALiveCallsTranscriptPromptChecklistAndAlertWrapIt) {
  const std::string said = "Send it to " + word_ + " please";
  const std::string script =
      json({{"wait_for", "start"}}).dump() + "\n" + json({{"wait_for", "update_ratio"}}).dump() +
      "\n" + json({{"send", {{"type", "started"}}}}).dump() + "\n" +
      json({{"send",
             {{"type", "insight_init"},
              {"checklist", {{{"item", "Confirm " + word_}, {"checked", false}}}}}}})
          .dump() +
      "\n" +
      json({{"send",
             {{"type", "transcript"},
              {"segment", {{"text", said}, {"speaker", "S1"}, {"is_final", true}}}}}})
          .dump() +
      "\n" +
      json({{"send",
             {{"type", "insight_update"},
              {"update",
               {{"alert", {{"message", "They quoted " + word_}, {"severity", "warning"}}},
                {"nextSteps", {{{"action", "Ask about " + word_}, {"priority", "high"}}}}}}}}})
          .dump() +
      "\n";
  Start({"--script", home_.Write("script.jsonl", script).string()});
  Show("/copilot");
  ASSERT_TRUE(WaitFor([&] {
    return Eval(
               "(() => { const b = document.getElementById('yolo-start-btn'); if (b) b.click(); return !!b; })()") ==
           "true";
  }));
  // The call goes on once the page listens and the call's stream to the
  // service is up (the talk-ratio update is the simulator's cue): a page open
  // at the start subscribes before the stream is dialled, so either line may
  // come first.
  ASSERT_TRUE(WaitFor([&] { return Logged("[CopilotWS] Subscribed to realtime events"); }));
  ASSERT_TRUE(
      WaitFor([&] { return Logged("[StartCopilot] Copilot session started successfully"); }));
  auto cue = Post("/api/copilot/update-ratio", "speaking_ratio=%7B%7D");
  ASSERT_TRUE(cue);
  ASSERT_EQ(cue->status, 200) << cue->body;

  ExpectWrapped("document.getElementById('transcript-container')", 1);
  // The prompt, the checklist item and the alert.
  ExpectWrapped("document.getElementById('insights-container')", 3);
}

TEST_F(LongWordTest, ACallsPageWrapsIt) {
  json calls = testing::ManyCalls(1);
  json& call = calls["calls"][0];
  call["segments"][0]["textClean"] = "Send it to " + word_;
  call["summaryText"] = "Reach them at " + word_;
  call["analysisJson"]["summary"]["keyPoints"].push_back(word_);
  call["analysisJson"]["actionItems"][0]["description"] = "Write to " + word_;
  call["confidenceJson"]["buyingSignals"].push_back(word_);
  call["confidenceJson"]["recommendation"] = word_;
  Start({"--calls", home_.Write("calls.json", calls.dump()).string()});
  Show("/calls/call-0");

  // The transcript segment, the summary (once the page script has rendered
  // it), a key point, an action item, a buying signal and the
  // recommendation; and the page itself does not scroll sideways.
  ExpectWrapped("document.getElementById('call-content')", 6);
  ExpectWrapped("document.getElementById('transcript-content')", 1);
  ExpectWrapped("document.scrollingElement", 6);
}

}  // namespace
}  // namespace quendra
