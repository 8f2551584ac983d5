// quendra-render-pages <fixture.json> <output-dir>
//
// Renders the pages and fragments that a fixture file lists, one HTML file
// each, at the fixture's fixed "now". The fixture's records use the
// backend's JSON keys.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "html/writer.h"
#include "pages/call_detail.h"
#include "pages/copilot.h"
#include "pages/error_pages.h"
#include "pages/fragments/insights.h"
#include "pages/fragments/talk_ratio.h"
#include "pages/fragments/transcript.h"
#include "pages/home.h"
#include "pages/login.h"

namespace {

using nlohmann::json;
using namespace quendra;

// Returns an empty string both when the key is absent and when its value is not a string (for
// example `"title": 5`), so fixtures can leave any text field out without an error.
std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An absent or empty field gives a default-constructed `pages::Time`. Non-empty text that is not
// RFC 3339 throws, naming the key and the text; for example `"startedAt": "yesterday"` gives `bad
// time in "startedAt": yesterday`. `main` catches it and exits with 1.
pages::Time TimeOf(const json& j, const char* key) {
  const std::string text = Str(j, key);
  if (text.empty()) return pages::Time();
  auto t = pages::Time::ParseRFC3339(text);
  if (!t) throw std::runtime_error(std::string("bad time in \"") + key + "\": " + text);
  return *t;
}

// Absent and JSON null both give an empty optional. Any other value goes through `TimeOf`, so a
// non-string such as `"endedAt": 5` yields an engaged optional holding a default `Time`, not
// `nullopt`.
std::optional<pages::Time> OptTime(const json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return std::nullopt;
  return TimeOf(j, key);
}

// A missing key or a non-array value gives an empty vector. Inside an array, every element must be
// a string, or `get` throws a `json` type error, which `main` catches.
std::vector<std::string> Strings(const json& j, const char* key) {
  std::vector<std::string> out;
  if (j.contains(key) && j[key].is_array()) {
    for (const auto& s : j[key]) out.push_back(s.get<std::string>());
  }
  return out;
}

// Maps the backend's camelCase keys onto `pages::Call`. `confidenceScore` is assigned only when it
// is present and not null, and then it must be an integer.
pages::Call CallOf(const json& j) {
  pages::Call c;
  c.id = Str(j, "id");
  c.call_type = Str(j, "callType");
  c.outcome_tag = Str(j, "outcomeTag");
  c.title = Str(j, "title");
  c.summary_text = Str(j, "summaryText");
  c.started_at = TimeOf(j, "startedAt");
  c.ended_at = OptTime(j, "endedAt");
  c.processing_status = Str(j, "processingStatus");
  if (j.contains("confidenceScore") && !j["confidenceScore"].is_null()) {
    c.confidence_score = j["confidenceScore"].get<int64_t>();
  }
  c.confidence_label = Str(j, "confidenceLabel");
  return c;
}

// Text fields read as empty when missing. Missing segment times default to 0 ms, and the analysis
// and confidence blocks are filled only when their keys hold JSON objects.
pages::CallDetail DetailOf(const json& j) {
  pages::CallDetail d;
  d.id = Str(j, "id");
  d.call_type = Str(j, "callType");
  d.outcome_tag = Str(j, "outcomeTag");
  d.title = Str(j, "title");
  d.summary_text = Str(j, "summaryText");
  d.started_at = TimeOf(j, "startedAt");
  d.ended_at = OptTime(j, "endedAt");
  if (j.contains("talkRatioUser") && !j["talkRatioUser"].is_null()) {
    d.talk_ratio_user = j["talkRatioUser"].get<double>();
  }
  d.processing_status = Str(j, "processingStatus");
  d.transcription_status = Str(j, "transcriptionStatus");
  d.analysis_status = Str(j, "analysisStatus");
  if (j.contains("segments")) {
    std::vector<pages::TranscriptSegment> segments;
    for (const auto& s : j["segments"]) {
      segments.push_back({Str(s, "speakerLabel"), Str(s, "textRaw"), Str(s, "textClean"),
                          s.value("startMs", int64_t{0}), s.value("endMs", int64_t{0})});
    }
    d.transcript_segments = std::move(segments);
  }
  // `analysis` is assigned whenever `analysisJson` is an object, even one with neither `summary`
  // nor `actionItems`, so an empty object still yields an engaged but empty analysis.
  if (j.contains("analysisJson") && j["analysisJson"].is_object()) {
    const json& a = j["analysisJson"];
    pages::CallAnalysis analysis;
    if (a.contains("summary") && a["summary"].is_object()) {
      const json& s = a["summary"];
      analysis.summary =
          pages::AnalysisSummary{Str(s, "overview"), Strings(s, "keyPoints"), Str(s, "outcome")};
    }
    if (a.contains("actionItems")) {
      std::vector<pages::ActionItem> items;
      for (const auto& item : a["actionItems"])
        items.push_back({Str(item, "description"), Str(item, "owner")});
      analysis.action_items = std::move(items);
    }
    d.analysis = analysis;
  }
  if (j.contains("confidenceJson") && j["confidenceJson"].is_object()) {
    const json& c = j["confidenceJson"];
    pages::DealConfidenceData data;
    // Missing numeric and boolean fields fall back to 0 and false rather than failing. A present
    // value of the wrong type still throws.
    data.score = c.value("score", int64_t{0});
    data.label = Str(c, "label");
    data.engagement_level = Str(c, "engagementLevel");
    data.buying_signals = Strings(c, "buyingSignals");
    data.stalling_signals = Strings(c, "stallingSignals");
    data.objection_count = c.value("objectionCount", int64_t{0});
    data.next_step_agreed = c.value("nextStepAgreed", false);
    data.key_risks = Strings(c, "keyRisks");
    data.recommendation = Str(c, "recommendation");
    data.reasoning = Str(c, "reasoning");
    d.confidence_data = data;
  }
  return d;
}

// Every value must be an integer. The result is ordered by key; for example `{"B": 80, "A": 120}`
// becomes A→120, B→80.
std::map<std::string, int64_t> Counts(const json& j, const char* key) {
  std::map<std::string, int64_t> out;
  if (j.contains(key)) {
    for (const auto& [k, v] : j[key].items()) out[k] = v.get<int64_t>();
  }
  return out;
}

// Renders one entry of the fixture into `out`.
html::Error RenderEntry(const json& e, const html::RenderOptions& options, std::string* out) {
  // The `page` field selects the branch. `user` is optional, and without it name and email are
  // empty. All fixture data is decoded before `render` runs, so decoding errors throw before
  // anything is written to `out`.
  const std::string page = Str(e, "page");
  const auto ctx = base::Context::Background();
  const json user = e.value("user", json::object());
  const std::string name = Str(user, "name");
  const std::string email = Str(user, "email");
  // The generic lambda lets each branch pass its own body callable. Bodies capture locals by
  // reference, which holds because rendering happens inside this call.
  auto render = [&](const auto& body) { return html::RenderToString(ctx, out, body, options); };

  if (page == "login") return render([](html::Writer& w) { pages::Login(w); });
  if (page == "session-expired") {
    return render([](html::Writer& w) { pages::SessionExpiredPage(w); });
  }
  if (page == "error") {
    return render([&](html::Writer& w) {
      pages::ErrorPage(w, Str(e, "title"), Str(e, "message"), Str(e, "backURL"),
                       Str(e, "backLabel"));
    });
  }
  if (page == "home") {
    std::vector<pages::Call> calls;
    for (const auto& c : e.value("calls", json::array())) calls.push_back(CallOf(c));
    return render(
        [&](html::Writer& w) { pages::Home(w, name, email, Str(e, "updateVersion"), calls); });
  }
  if (page == "home-unavailable") {
    using Reason = pages::CallsUnavailable::Reason;
    // Built once, on first use. A missing or unrecognised `reason` looks up "" or the bad text,
    // finds nothing and throws.
    static const std::map<std::string, Reason> kReasons = {{"unreachable", Reason::kUnreachable},
                                                           {"timed-out", Reason::kTimedOut},
                                                           {"error-status", Reason::kErrorStatus},
                                                           {"unreadable", Reason::kUnreadable}};
    const auto reason = kReasons.find(Str(e, "reason"));
    if (reason == kReasons.end()) throw std::runtime_error("unknown reason: " + Str(e, "reason"));
    // When `status` is absent it defaults to 0.
    const pages::CallsUnavailable why{reason->second, e.value("status", 0)};
    return render([&](html::Writer& w) {
      pages::HomeCallsUnavailable(w, name, email, Str(e, "updateVersion"), why);
    });
  }
  if (page == "calls-count-oob") {
    const int64_t count = e.value("count", int64_t{0});
    return render([&](html::Writer& w) { pages::CallsCountOOB(w, count); });
  }
  if (page == "empty-state-oob") return render([](html::Writer& w) { pages::EmptyStateOOB(w); });
  if (page == "call-detail") {
    // `at` throws when `call` is missing, unlike the `value` lookups used elsewhere, so this page
    // requires a call record.
    const pages::CallDetail d = DetailOf(e.at("call"));
    return render([&](html::Writer& w) { pages::CallDetailPage(w, d, name, email); });
  }
  if (page == "call-content") {
    const pages::CallDetail d = DetailOf(e.at("call"));
    return render([&](html::Writer& w) { pages::CallContentPartial(w, d); });
  }
  if (page == "copilot") {
    std::vector<pages::Playbook> playbooks;
    // The braced fields follow `pages::Playbook`'s member order. A missing `maxTalkRatio` becomes
    // 0.0.
    for (const auto& p : e.value("playbooks", json::array())) {
      playbooks.push_back({Str(p, "id"), Str(p, "name"), Str(p, "callType"),
                           p.value("isTemplate", false), Strings(p, "checklistItems"),
                           p.value("maxTalkRatio", 0.0)});
    }
    std::vector<pages::AudioDevice> devices;
    for (const auto& d : e.value("devices", json::array())) {
      devices.push_back({Str(d, "uid"), Str(d, "name")});
    }
    const bool active = e.value("active", false);
    return render(
        [&](html::Writer& w) { pages::Copilot(w, name, email, active, playbooks, devices); });
  }
  if (page == "transcript-entries") {
    return render([&](html::Writer& w) {
      for (const auto& t : e.at("entries")) {
        pages::fragments::TranscriptEntry(w, t.value("turn", int64_t{0}), Str(t, "speaker"),
                                          Str(t, "text"), t.value("colorIndex", int64_t{0}),
                                          t.value("isYou", false), t.value("isPartial", false));
      }
    });
  }
  if (page == "insights-panel") {
    std::shared_ptr<stream::InsightAlert> alert;
    // Without an `alert` key the pointer stays null, and the fragment receives `nullptr`.
    if (e.contains("alert")) {
      alert = std::make_shared<stream::InsightAlert>(
          stream::InsightAlert{Str(e["alert"], "message"), Str(e["alert"], "severity")});
    }
    std::vector<stream::NextStepEntry> steps;
    for (const auto& s : e.value("nextSteps", json::array())) {
      // Each next step gets its own shared `InsightNextStep` with only `action` filled in.
      auto step = std::make_shared<stream::InsightNextStep>();
      step->action = Str(s, "action");
      steps.push_back(
          {s.value("id", int64_t{0}), step, s.value("pinned", false), Str(s, "priority")});
    }
    std::vector<stream::InsightChecklistItem> checklist;
    for (const auto& c : e.value("checklist", json::array())) {
      checklist.push_back({Str(c, "item"), c.value("checked", false)});
    }
    const std::vector<std::string> points = Strings(e, "keyPoints");
    return render([&](html::Writer& w) {
      // The defaults differ on purpose: a missing `speakerSelected` counts as true, a missing
      // `hasTranscripts` as false.
      pages::fragments::InsightsPanelWithSpeakerState(w, alert.get(), steps, points, checklist,
                                                      e.value("speakerSelected", true),
                                                      e.value("hasTranscripts", false));
    });
  }
  if (page == "speaker-ratio-bar") {
    const auto counts = Counts(e, "wordCounts");
    const auto colours = Counts(e, "speakerMap");
    // The total is summed from `wordCounts` only; for example A→120 and B→80 give 200.
    // `speakerMap` goes in as a separate map.
    int64_t total = 0;
    for (const auto& [id, n] : counts) total += n;
    return render([&](html::Writer& w) {
      pages::fragments::SpeakerRatioBar(w, counts, Str(e, "youSpeakerID"), total, colours);
    });
  }
  if (page == "status-indicator") {
    return render([&](html::Writer& w) {
      pages::fragments::StatusIndicator(w, Str(e, "status"), Str(e, "text"));
    });
  }
  // Any unrecognised page name, including a missing one (""), ends the run through `main`'s
  // handler.
  throw std::runtime_error("unknown page kind: " + page);
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly two arguments are accepted. Usage errors exit with 2; every failure after that point
  // exits with 1.
  if (argc != 3) {
    std::cerr << "usage: quendra-render-pages <fixture.json> <output-dir>\n";
    return 2;
  }
  try {
    std::ifstream in(argv[1]);
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
    // Malformed JSON makes `parse` throw, and the catch below reports it.
    const json fixture = json::parse(in);
    const std::filesystem::path dir = argv[2];
    std::filesystem::create_directories(dir);
    html::RenderOptions options;
    // Only whole Unix seconds are carried into the render options, so any fraction of a second in
    // the fixture's `now` is dropped.
    const pages::Time now = TimeOf(fixture, "now");
    options.now = std::chrono::system_clock::time_point(std::chrono::seconds(now.UnixSeconds()));
    // Entries are rendered in fixture order. The first failure stops the run, and files already
    // written stay on disk.
    for (const auto& entry : fixture.at("renders")) {
      std::string out;
      // A render error is reported together with the entry's `file` name, so the failing entry can
      // be found.
      if (html::Error err = RenderEntry(entry, options, &out)) {
        throw std::runtime_error("render " + Str(entry, "file") + ": " + err.message());
      }
      std::ofstream file(dir / Str(entry, "file"), std::ios::binary);
      file << out;
      // The stream is checked after writing, so both a failed open and a failed write report
      // `cannot write`.
      if (!file) throw std::runtime_error("cannot write " + Str(entry, "file"));
    }
  } catch (const std::exception& e) {
    std::cerr << "render-pages: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
