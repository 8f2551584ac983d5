/*
 * Builds realtime events for the copilot tests, records every envelope sent through an outlet, and
 * reduces each envelope to one line of text so that tests can compare plain string vectors.
 * Describe picks a reader by the envelope's Target (DescribeEntry, DescribePanel, DescribeRatio or
 * the status branch) and parses the payload with Dom. The Expect helpers build the same lines from
 * expected values. Recorder keeps its sent list and failure flag under one mutex, and Take empties
 * the list, so each check sees only what was sent since the previous Take.
 */
#pragma once
// Realtime events for the copilot tests, a sink that records every pushed
// envelope, and a one-line description of each pushed fragment read back
// from its parsed HTML.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/session_manager.h"
#include "routes/copilot_events.h"
#include "unit/pages/dom.h"

namespace quendra::testing {

// is_final is true only for the "transcript" type, so Partial builds a non-final segment and Final
// a final one. The segment is held through a shared pointer to const.
inline core::RealtimeEvent Segment(std::string type, std::string speaker, std::string text) {
  core::RealtimeEvent e;
  e.Type = std::move(type);
  stream::TranscriptSegment s;
  s.speaker = std::move(speaker);
  s.text = std::move(text);
  s.is_final = e.Type == "transcript";
  e.Segment = std::make_shared<const stream::TranscriptSegment>(std::move(s));
  return e;
}
inline core::RealtimeEvent Final(std::string speaker, std::string text) {
  return Segment("transcript", std::move(speaker), std::move(text));
}
inline core::RealtimeEvent Partial(std::string speaker, std::string text) {
  return Segment("partial_transcript", std::move(speaker), std::move(text));
}
inline core::RealtimeEvent Typed(std::string type) {
  core::RealtimeEvent e;
  e.Type = std::move(type);
  return e;
}
// The middle field of InsightNextStep is left empty. An empty priority is the default for steps
// built without one.
inline std::shared_ptr<const stream::InsightNextStep> Step(std::string action,
                                                           std::string priority = "") {
  return std::make_shared<const stream::InsightNextStep>(
      stream::InsightNextStep{std::move(action), "", std::move(priority)});
}
// With nullopt the event carries no Checklist at all, which is not the same as an empty checklist:
// the tests expect the first to push nothing and the second to push an emptied panel.
inline core::RealtimeEvent Init(std::optional<stream::Checklist> checklist) {
  core::RealtimeEvent e = Typed("insight_init");
  if (checklist) e.Checklist = std::make_shared<const stream::Checklist>(std::move(*checklist));
  return e;
}
// Each part is attached only when given, so Update(std::nullopt) gives an insight_update event
// with no update and no full state.
inline core::RealtimeEvent Update(std::optional<stream::StructuredInsight> update,
                                  std::optional<stream::FullInsightState> full = std::nullopt) {
  core::RealtimeEvent e = Typed("insight_update");
  if (update) e.Update = std::make_shared<const stream::StructuredInsight>(std::move(*update));
  if (full) e.FullState = std::make_shared<const stream::FullInsightState>(std::move(*full));
  return e;
}
// SpeakerMerge is always set, even when merges is nullopt; only merge_map is then empty. This
// differs from Typed("speaker_merge"), which carries no merge record at all.
inline core::RealtimeEvent Merge(std::optional<stream::MergeMap> merges) {
  core::RealtimeEvent e = Typed("speaker_merge");
  stream::SpeakerMergeEvent m;
  m.merge_map = std::move(merges);
  e.SpeakerMerge = std::make_shared<const stream::SpeakerMergeEvent>(std::move(m));
  return e;
}

// Records what is sent; can be told to fail every send.
class Recorder {
 public:
  // The context is handed to every outlet; a test passes a cancelled one so that rendering fails.
  explicit Recorder(base::ContextPtr ctx = base::Context::Background()) : ctx_(std::move(ctx)) {}

  routes::CopilotOutlet Outlet() {
    // The lambda captures this, so the Recorder must outlive every outlet it hands out. An
    // envelope is recorded even when failures are switched on, so failed sends still show up in
    // Take.
    return {ctx_, [this](routes::HTMXEnvelope e) {
              std::lock_guard lock(mu_);
              sent_.push_back(std::move(e));
              return fail_ ? base::Error("write: broken pipe") : base::Error();
            }};
  }
  void FailSends(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  // Everything sent since the last call.
  std::vector<routes::HTMXEnvelope> Take() {
    std::lock_guard lock(mu_);
    // Returns the held envelopes and leaves an empty list behind, so the next Take starts fresh.
    return std::exchange(sent_, {});
  }

 private:
  base::ContextPtr ctx_;
  std::mutex mu_;
  std::vector<routes::HTMXEnvelope> sent_;
  bool fail_ = false;
};

inline std::string Flag(bool b) { return b ? "1" : "0"; }

// "entry#<turn> <speaker> c<colour> [<label>] you=<0|1> '<text>' italic=<0|1>"
inline std::string DescribeEntry(const Dom& dom) {
  auto entries = dom.ByClass("transcript-entry");
  // Any payload without exactly one entry reads as its entry count, so a missing or doubled entry
  // fails the comparison.
  if (entries.size() != 1) return "entries: " + std::to_string(entries.size());
  Node e = entries[0];
  const std::string turn = Dom::Attr(e, "data-turn").value_or("?");
  // The id must be "transcript-entry-" followed by data-turn, or the whole line collapses to "bad
  // id".
  if (Dom::Attr(e, "id") != "transcript-entry-" + turn) return "bad id";
  Node text = dom.ById("transcript-text-" + turn);
  const auto buttons = dom.ByTag("button", e);
  bool badge = false;  // the "You" mark after the speaker button
  for (Node span : dom.ByTag("span", e)) {
    // A "You" span inside the first button is that button's own label, so only a span outside it
    // counts as the badge.
    if (Dom::Text(span) == "You" && (buttons.empty() || !dom.Contains(buttons[0], span)))
      badge = true;
  }
  // italic=1 when the text element holds any element of class italic, which is how a pending
  // partial is shown.
  return "entry#" + turn + " " + Dom::Attr(e, "data-speaker").value_or("?") + " c" +
         Dom::Attr(e, "data-color-index").value_or("?") + " [" +
         (buttons.empty() ? std::string("?") : Dom::Text(buttons[0])) + "] you=" + Flag(badge) +
         " '" + Dom::Text(text) + "' italic=" + Flag(!dom.ByClass("italic", text).empty());
}

// "panel banner=<0|1> alert=<text> prompts=<id:action[*],...> checklist=<item+|item-,...>
// empty=<0|1>"
inline std::string DescribePanel(const Dom& dom) {
  std::string out = "panel banner=";
  bool banner = false;
  for (Node p : dom.ByTag("p")) {
    // The banner is any paragraph that begins with "Tap your name".
    if (Dom::Text(p).rfind("Tap your name", 0) == 0) banner = true;
  }
  out += Flag(banner);
  out += " alert=";
  // Texts of all matching alert divs are joined with no separator, so an empty alert leaves
  // "alert=" followed directly by a blank.
  for (Node n : dom.ByClass("mb-4")) {
    // The alert's wrapper; the prompts' wrapper and the checklist heading share the class.
    if (Dom::Tag(n) == "div" && !Dom::HasClass(n, "space-y-3")) out += Dom::Text(n);
  }
  out += " prompts=";
  bool first = true;
  for (Node card : dom.ByClass("animate-slide-in")) {
    std::string id = "?";
    for (Node b : dom.ByTag("button", card)) {
      if (Dom::Attr(b, "title") == "Dismiss") {
        // The prompt id is the "prompt-id" number in the JSON of the Dismiss button's hx-vals. A
        // card without that button keeps "?".
        id = std::to_string(
            nlohmann::json::parse(*Dom::Attr(b, "hx-vals")).at("prompt-id").get<int64_t>());
      }
    }
    const auto paragraphs = dom.ByTag("p", card);
    out += (first ? "" : ",") + id + ":" + (paragraphs.empty() ? "?" : Dom::Text(paragraphs[0]));
    // A card holding the text "Pinned" gets a trailing "*".
    if (!dom.ByText("Pinned", card).empty()) out += "*";
    first = false;
  }
  out += " checklist=";
  first = true;
  for (Node li : dom.ByTag("li")) {
    const auto buttons = dom.ByTag("button", li);
    // An item counts as ticked when its first button has class bg-primary-500, which is written as
    // "+" and "-" otherwise.
    const bool checked = !buttons.empty() && Dom::HasClass(buttons[0], "bg-primary-500");
    out += (first ? "" : ",") + Dom::Text(li) + (checked ? "+" : "-");
    first = false;
  }
  bool placeholder = false;
  for (Node p : dom.ByTag("p")) {
    if (Dom::Text(p) == "Insights will appear as the conversation progresses...")
      placeholder = true;
  }
  return out + " empty=" + Flag(placeholder);
}

// "ratio <you%> <colour>:<width>,..." in display order.
inline std::string DescribeRatio(const Dom& dom) {
  std::string out = "ratio ";
  // The span texts, normally the You percentage, come first.
  for (Node span : dom.ByTag("span")) out += Dom::Text(span);
  // Each styled bar adds colour:width. For class "bg-amber-400" and style "width: 66%;" that is "
  // amber-400:66%". The last bg- class wins.
  for (Node bar : dom.ByAttr("style")) {
    std::string colour;
    for (const auto& c : Dom::Classes(bar)) {
      if (c.rfind("bg-", 0) == 0) colour = c.substr(3);
    }
    std::string width = Dom::Attr(bar, "style").value_or("");
    if (width.rfind("width: ", 0) == 0) width = width.substr(7);
    if (!width.empty() && width.back() == ';') width.pop_back();
    out += " " + colour + ":" + width;
  }
  return out;
}

// "<target> <swap> <what the payload shows>"; the text of a turn byte for byte.
inline std::string Describe(const routes::HTMXEnvelope& e) {
  std::string head = e.Target + " " + e.Swap + " ";
  // Any of these fields being set marks the line, so a test fails if a push fills them.
  if (!e.Channel.empty() || !e.Format.empty() || !e.RequestID.empty())
    head = "(extra fields) " + head;
  // A render failure sends an empty payload, which reads as "(empty)".
  if (e.Payload.empty()) return head + "(empty)";
  Dom dom(e.Payload);
  if (e.Target == "#transcript-container" || e.Target.rfind("#transcript-entry-", 0) == 0) {
    return head + DescribeEntry(dom);
  }
  // Text updates are compared raw, so escaping such as "&lt;i&gt;" is checked exactly.
  if (e.Target.rfind("#transcript-text-", 0) == 0) return head + e.Payload;
  if (e.Target == "#insights-container") return head + DescribePanel(dom);
  if (e.Target == "#speaker-ratio-bar") return head + DescribeRatio(dom);
  if (e.Target == "#status-indicator-wrapper") {
    Node dot = dom.ById("status-indicator");
    const auto spans = dom.ByTag("span", dot);
    // The colour is the last class of the indicator's last span.
    std::string colour = spans.empty() ? "?" : Dom::Classes(spans.back()).back();
    return head + "status " + colour + " " + Dom::Text(dom.ById("status-text"));
  }
  return head + "?";
}

inline std::vector<std::string> DescribeAll(const std::vector<routes::HTMXEnvelope>& sent) {
  std::vector<std::string> out;
  for (const auto& e : sent) out.push_back(Describe(e));
  return out;
}

// The expected side of Describe: what one pushed envelope should read.
inline std::string ExpectEntry(const std::string& target, const std::string& swap, int turn,
                               const std::string& speaker, int colour, bool you,
                               const std::string& text, bool italic = false) {
  // A speaker such as "S2" is labelled "Speaker 2 (click to set as You)"; other ids are used as
  // they stand, and You replaces the label entirely.
  const std::string label =
      speaker.size() >= 2 && speaker[0] == 'S' ? "Speaker " + speaker.substr(1) : speaker;
  return target + " " + swap + " entry#" + std::to_string(turn) + " " + speaker + " c" +
         std::to_string(colour) + " [" + (you ? "You" : label + " (click to set as You)") +
         "] you=" + Flag(you) + " '" + text + "' italic=" + Flag(italic);
}
inline std::string ExpectPanel(bool banner, const std::string& alert, const std::string& prompts,
                               const std::string& checklist) {
  // The placeholder is expected only when alert, prompts and checklist are all empty, so
  // Panel(true, "", "", "") reads "... checklist= empty=1".
  const bool empty = alert.empty() && prompts.empty() && checklist.empty();
  return "#insights-container innerHTML panel banner=" + Flag(banner) + " alert=" + alert +
         " prompts=" + prompts + " checklist=" + checklist + " empty=" + Flag(empty);
}
// rest begins with the You share, as in "0% accent-400:100%".
inline std::string ExpectRatio(const std::string& rest) {
  return "#speaker-ratio-bar innerHTML ratio " + rest;
}

}  // namespace quendra::testing
