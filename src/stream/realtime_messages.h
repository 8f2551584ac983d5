#pragma once
// What the realtime copilot service sends, as plain values, with the JSON
// rules the service, the telemetry stream and the pages share:
//  - fields are written in record order (nlohmann::ordered_json);
//  - an "omitted when empty" field is left out when it is "", 0, false, an
//    absent record or an empty/absent list or map; any other field is always
//    written, an absent list or map as null;
//  - on reading, unknown keys are ignored, missing keys or null leave a field
//    empty, and a value of the wrong JSON type is an error.
// A record that may be absent is a shared_ptr<const T> (nullptr = absent):
// once decoded, payloads are shared read-only by every subscriber. A list or
// map that may be absent is a std::optional, so an absent list stays apart
// from an empty one.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quendra::stream {

using OrderedJson = nlohmann::ordered_json;
using Json = nlohmann::json;

// One piece of transcript.
struct TranscriptSegment {
  std::string text;       // "text", always written
  std::string speaker;    // "speaker", omitted when empty
  double start_time = 0;  // "start_time", seconds from stream start; always written
  double end_time = 0;    // "end_time", always written
  bool is_final = false;  // "is_final", always written
};

struct InsightAlert {
  std::string message;   // "message", always written
  std::string severity;  // "severity", always written
};

// One suggested next step.
struct InsightNextStep {
  std::string action;    // "action", always written
  std::string reason;    // "reason", omitted when empty
  std::string priority;  // "priority", omitted when empty ("high", "medium", "low")
};

struct InsightChecklistItem {
  std::string item;      // "item", always written
  bool checked = false;  // "checked", always written
};

using Checklist = std::vector<InsightChecklistItem>;
using TextList = std::vector<std::string>;
using MergeMap = std::map<std::string, std::string>;

// One insight update; every field omitted when empty.
struct StructuredInsight {
  std::shared_ptr<const InsightAlert> alert;         // "alert"
  std::shared_ptr<const InsightNextStep> next_step;  // "nextStep"
  std::optional<std::vector<std::shared_ptr<const InsightNextStep>>>
      next_steps;                             // "nextSteps"; null elements dropped on reading
  std::optional<TextList> key_points;         // "keyPoints"
  std::optional<Checklist> checklist;         // "checklist"
  std::optional<TextList> prompts_to_remove;  // "promptsToRemove"
};

// The complete insight state that may accompany an update; both always
// written (absent as null).
struct FullInsightState {
  std::optional<TextList> key_points;  // "keyPoints"
  std::optional<Checklist> checklist;  // "checklist"
};

// The service's decision that speaker labels denote the same person.
struct SpeakerMergeEvent {
  std::optional<MergeMap> merge_map;  // "mergeMap", always written: merged-away -> kept label
  std::string reasoning;              // "reasoning", always written
  std::optional<std::vector<TranscriptSegment>>
      corrected_segments;  // "correctedSegments", omitted when empty
};

// One text message from the service; which fields a type uses is up to the
// streamer's dispatch.
struct RealtimeMessage {
  std::string type;                                                  // "type", always
  std::string message;                                               // "message"
  std::shared_ptr<const TranscriptSegment> segment;                  // "segment"
  std::string chunk;                                                 // "chunk"
  std::string insight;                                               // "insight"
  std::shared_ptr<const StructuredInsight> update;                   // "update"
  std::shared_ptr<const FullInsightState> full_state;                // "fullState"
  std::optional<Checklist> checklist;                                // "checklist"
  std::optional<MergeMap> merge_map;                                 // "mergeMap"
  std::string reasoning;                                             // "reasoning"
  std::optional<std::vector<TranscriptSegment>> corrected_segments;  // "correctedSegments"
  int64_t max_speakers = 0;  // "maxSpeakers", omitted when 0
  std::string debug_wav;     // "wav": standard Base64 of a WAV file
};

// A next step as the copilot page state holds it (no JSON form).
struct NextStepEntry {
  int64_t id = 0;                               // assigned by the page state from 1 upwards
  std::shared_ptr<const InsightNextStep> step;  // the step shown, as received
  bool pinned = false;
  std::string priority;  // the step's priority, "medium" when it has none
};

// Receives each decoded message; every operation is called from the realtime
// streamer's read thread, one at a time, in arrival order.
class RealtimeHandler {
 public:
  virtual ~RealtimeHandler() = default;
  virtual void OnError(const std::string& error) = 0;
  virtual void OnInsightChunk(const std::string& chunk) = 0;
  virtual void OnInsightComplete(const std::string& insight) = 0;
  virtual void OnInsightInit(const std::optional<Checklist>& checklist) = 0;
  virtual void OnInsightUpdate(std::shared_ptr<const StructuredInsight> update,
                               std::shared_ptr<const FullInsightState> full_state) = 0;
  virtual void OnPartialTranscript(TranscriptSegment segment) = 0;
  virtual void OnSpeakerMerge(SpeakerMergeEvent merge) = 0;
  virtual void OnSpeakersUpdated(int64_t max_speakers) = 0;
  virtual void OnStarted() = 0;
  virtual void OnStopped() = 0;
  virtual void OnTranscript(TranscriptSegment segment) = 0;
};

// JSON forms, fields in record order.
OrderedJson ToJson(const TranscriptSegment& v);
OrderedJson ToJson(const InsightAlert& v);
OrderedJson ToJson(const InsightNextStep& v);
OrderedJson ToJson(const InsightChecklistItem& v);
OrderedJson ToJson(const StructuredInsight& v);
OrderedJson ToJson(const FullInsightState& v);
OrderedJson ToJson(const SpeakerMergeEvent& v);
OrderedJson ToJson(const RealtimeMessage& v);
// A checklist as a JSON list (null when absent); shared by the event forms.
OrderedJson ChecklistToJson(const std::optional<Checklist>& v);

// Decoding from a parsed JSON value. Each answers false and sets *err
// (a short text naming the offending key) when a value has the wrong JSON
// type; null or a missing key leaves the field empty.
bool FromJson(const Json& j, TranscriptSegment* out, std::string* err);
bool FromJson(const Json& j, InsightAlert* out, std::string* err);
bool FromJson(const Json& j, InsightNextStep* out, std::string* err);
bool FromJson(const Json& j, InsightChecklistItem* out, std::string* err);
bool FromJson(const Json& j, StructuredInsight* out, std::string* err);
bool FromJson(const Json& j, FullInsightState* out, std::string* err);
bool FromJson(const Json& j, SpeakerMergeEvent* out, std::string* err);
bool FromJson(const Json& j, RealtimeMessage* out, std::string* err);

// Parses one message text (JSON) into a RealtimeMessage.
bool DecodeRealtimeMessage(std::string_view text, RealtimeMessage* out, std::string* err);

}  // namespace quendra::stream
