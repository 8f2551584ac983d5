#pragma once
// The records the page components render. The route handlers fill them from
// the backend's JSON (keys noted where a record is decoded as a whole) and
// from the capture layer. Lists whose length the backend decides are
// List, so that they can be decoded while the page is written.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pages/list.h"
#include "pages/time.h"

namespace quendra::pages {

// One past call on the dashboard.
struct Call {
  std::string id;
  std::string call_type;     // "discovery", "demo", "pricing" or other
  std::string outcome_tag;   // "won", "lost", "no_fit", "follow_up", "next_step" or other
  std::string title;         // empty: a default title by call type
  std::string summary_text;  // not shown on the dashboard
  Time started_at;
  std::optional<Time> ended_at;
  std::string processing_status;            // "pending", "processing", "completed", "failed", ...
  std::optional<int64_t> confidence_score;  // tile shown only when present and above 0
  std::string confidence_label;             // "hot", "warm", "cool", "cold" or other
};

// Why the dashboard has no list of calls to show. A list that could not be
// fetched is not an empty one: the page says so instead of greeting a new
// account.
struct CallsUnavailable {
  enum class Reason {
    kUnreachable,  // no answer: refused, name not found, TLS, ...
    kTimedOut,     // no whole answer within the client's time limit
    kErrorStatus,  // an answer with a status other than 200 and 401
    kUnreadable,   // an answer that does not read as a list of calls
  };
  Reason reason = Reason::kUnreachable;
  int status = 0;  // the backend's status, for kErrorStatus
};

// One stored transcript segment of a past call.
struct TranscriptSegment {
  std::string speaker_label;  // "you" exactly for the user
  std::string text_raw;
  std::string text_clean;  // shown when not empty, else text_raw
  int64_t start_ms = 0;    // from the start of the call
  int64_t end_ms = 0;
};

// JSON: "overview", "keyPoints", "outcome".
struct AnalysisSummary {
  std::string overview;
  List<std::string> key_points;
  std::string outcome;
};

// JSON: "description", "owner".
struct ActionItem {
  std::string description;
  std::string owner;  // shown in parentheses when not empty
};

// JSON: "summary", "actionItems".
struct CallAnalysis {
  std::optional<AnalysisSummary> summary;
  List<ActionItem> action_items;
};

// JSON: "score", "label", "engagementLevel", "buyingSignals",
// "stallingSignals", "objectionCount", "nextStepAgreed", "keyRisks",
// "recommendation", "reasoning".
struct DealConfidenceData {
  int64_t score = 0;  // 0..100, also the bar's width in per cent
  std::string label;  // "hot", "warm", "cool", "cold" or other
  std::string engagement_level;
  List<std::string> buying_signals;
  List<std::string> stalling_signals;
  int64_t objection_count = 0;
  bool next_step_agreed = false;
  List<std::string> key_risks;
  std::string recommendation;
  std::string reasoning;
};

// One call on the detail page.
struct CallDetail {
  std::string id;
  std::string call_type;
  std::string outcome_tag;
  std::string title;
  std::string summary_text;  // Markdown, rendered in the page by its script
  Time started_at;
  std::optional<Time> ended_at;
  std::optional<double> talk_ratio_user;  // fraction 0..1
  std::string processing_status;
  std::string transcription_status;
  std::string analysis_status;
  List<TranscriptSegment> transcript_segments;
  std::optional<CallAnalysis> analysis;
  std::optional<int64_t> confidence_score;  // the views read confidence_data instead
  std::optional<DealConfidenceData> confidence_data;
};

// A call playbook offered on the copilot page.
struct Playbook {
  std::string id;
  std::string name;
  std::string call_type;
  bool is_template = false;
  List<std::string> checklist_items;
  double max_talk_ratio = 0;  // fraction; 0 when none is given
};

// One microphone choice of the copilot page.
struct AudioDevice {
  std::string uid;
  std::string name;
};

}  // namespace quendra::pages
