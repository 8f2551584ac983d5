// Decoding of the backend's call, call-list and playbook answers. Types are
// checked strictly (a fractional number where an integer belongs fails the
// whole answer); null reads like a missing key.

#include <cstdint>
#include <limits>
#include <string>

#include "base/json.h"
#include "routes/calls.h"

namespace quendra::routes {

namespace {

using nlohmann::json;

struct DecodeError {
  std::string text;
};

[[noreturn]] void Fail(std::string_view key, std::string_view want, const json& got) {
  throw DecodeError{"cannot decode \"" + std::string(key) + "\": want " + std::string(want) +
                    ", got " + got.type_name()};
}

// The member `key` of `obj`, nullptr when missing or null.
const json* Member(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

void ReadString(const json& obj, std::string_view key, std::string* out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return;
  if (!v->is_string()) Fail(key, "string", *v);
  *out = v->get<std::string>();
}

int64_t AsInt(std::string_view key, const json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) Fail(key, "integer", v);
    return static_cast<int64_t>(u);
  }
  if (!v.is_number_integer()) Fail(key, "integer", v);
  return v.get<int64_t>();
}

void ReadInt(const json& obj, std::string_view key, int64_t* out) {
  if (const json* v = Member(obj, key)) *out = AsInt(key, *v);
}

void ReadOptInt(const json& obj, std::string_view key, std::optional<int64_t>* out) {
  if (const json* v = Member(obj, key)) *out = AsInt(key, *v);
}

void ReadOptFloat(const json& obj, std::string_view key, std::optional<double>* out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return;
  if (!v->is_number()) Fail(key, "number", *v);
  *out = v->get<double>();
}

void ReadBool(const json& obj, std::string_view key, bool* out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return;
  if (!v->is_boolean()) Fail(key, "boolean", *v);
  *out = v->get<bool>();
}

pages::Time AsTime(std::string_view key, const json& v) {
  if (!v.is_string()) Fail(key, "RFC 3339 date-time", v);
  auto t = pages::Time::ParseRFC3339(v.get_ref<const std::string&>());
  if (!t) throw DecodeError{"cannot decode \"" + std::string(key) + "\": not an RFC 3339 date-time"};
  return *t;
}

void ReadTime(const json& obj, std::string_view key, pages::Time* out) {
  if (const json* v = Member(obj, key)) *out = AsTime(key, *v);
}

void ReadOptTime(const json& obj, std::string_view key, std::optional<pages::Time>* out) {
  if (const json* v = Member(obj, key)) *out = AsTime(key, *v);
}

// An array member; nullptr when missing or null.
const json* Array(const json& obj, std::string_view key) {
  const json* v = Member(obj, key);
  if (v != nullptr && !v->is_array()) Fail(key, "array", *v);
  return v;
}

// An object value (an element or a member); null reads as an empty object.
const json& Object(std::string_view key, const json& v) {
  static const json kEmpty = json::object();
  if (v.is_null()) return kEmpty;
  if (!v.is_object()) Fail(key, "object", v);
  return v;
}

void ReadStrings(const json& obj, std::string_view key, std::vector<std::string>* out) {
  const json* arr = Array(obj, key);
  if (arr == nullptr) return;
  out->clear();
  out->reserve(arr->size());
  for (const json& e : *arr) {
    if (e.is_null()) {
      out->emplace_back();
      continue;
    }
    if (!e.is_string()) Fail(key, "string", e);
    out->push_back(e.get<std::string>());
  }
}

std::optional<json> ParseObject(std::string_view body, std::string* err) {
  std::string perr;
  auto doc = base::Parse(body, &perr);
  if (!doc) {
    if (err) *err = perr;
    return std::nullopt;
  }
  if (!doc->is_null() && !doc->is_object()) {
    if (err) *err = std::string("want a JSON object, got ") + doc->type_name();
    return std::nullopt;
  }
  return doc;
}

pages::CallAnalysis DecodeAnalysis(const json& v) {
  const json& obj = Object("analysisJson", v);
  pages::CallAnalysis a;
  if (const json* s = Member(obj, "summary")) {
    const json& so = Object("summary", *s);
    pages::AnalysisSummary summary;
    ReadString(so, "overview", &summary.overview);
    ReadStrings(so, "keyPoints", &summary.key_points);
    ReadString(so, "outcome", &summary.outcome);
    a.summary = std::move(summary);
  }
  if (const json* items = Array(obj, "actionItems")) {
    for (const json& e : *items) {
      const json& io = Object("actionItems", e);
      pages::ActionItem item;
      ReadString(io, "description", &item.description);
      ReadString(io, "owner", &item.owner);
      a.action_items.push_back(std::move(item));
    }
  }
  return a;
}

pages::DealConfidenceData DecodeConfidence(const json& v) {
  const json& obj = Object("confidenceJson", v);
  pages::DealConfidenceData d;
  ReadInt(obj, "score", &d.score);
  ReadString(obj, "label", &d.label);
  ReadString(obj, "engagementLevel", &d.engagement_level);
  ReadStrings(obj, "buyingSignals", &d.buying_signals);
  ReadStrings(obj, "stallingSignals", &d.stalling_signals);
  ReadInt(obj, "objectionCount", &d.objection_count);
  ReadBool(obj, "nextStepAgreed", &d.next_step_agreed);
  ReadStrings(obj, "keyRisks", &d.key_risks);
  ReadString(obj, "recommendation", &d.recommendation);
  ReadString(obj, "reasoning", &d.reasoning);
  return d;
}

void ReadChecklist(const json& obj, pages::Playbook* p) {
  ReadStrings(obj, "checklistItems", &p->checklist_items);
}

}  // namespace

std::optional<std::vector<pages::Call>> decodeCallList(std::string_view body, std::string* err) {
  auto doc = ParseObject(body, err);
  if (!doc) return std::nullopt;
  std::vector<pages::Call> calls;
  try {
    if (doc->is_null()) return calls;
    const json* list = Array(*doc, "calls");
    if (list == nullptr) return calls;
    calls.reserve(list->size());
    for (const json& e : *list) {
      const json& o = Object("calls", e);
      pages::Call c;
      ReadString(o, "id", &c.id);
      ReadString(o, "callType", &c.call_type);
      ReadString(o, "outcomeTag", &c.outcome_tag);
      ReadString(o, "title", &c.title);
      ReadString(o, "summaryText", &c.summary_text);
      ReadTime(o, "startedAt", &c.started_at);
      ReadOptTime(o, "endedAt", &c.ended_at);
      ReadString(o, "processingStatus", &c.processing_status);
      ReadOptInt(o, "confidenceScore", &c.confidence_score);
      ReadString(o, "confidenceLabel", &c.confidence_label);
      calls.push_back(std::move(c));
    }
  } catch (const DecodeError& e) {
    if (err) *err = e.text;
    return std::nullopt;
  }
  return calls;
}

std::optional<DecodedCallDetail> decodeCallDetail(std::string_view body, std::string* err) {
  auto doc = ParseObject(body, err);
  if (!doc) return std::nullopt;
  DecodedCallDetail out;
  pages::CallDetail& d = out.detail;
  const json* analysis = nullptr;
  const json* confidence = nullptr;
  try {
    if (doc->is_null()) return out;
    const json& o = *doc;
    ReadString(o, "id", &d.id);
    ReadString(o, "callType", &d.call_type);
    ReadString(o, "outcomeTag", &d.outcome_tag);
    ReadString(o, "title", &d.title);
    ReadString(o, "summaryText", &d.summary_text);
    ReadTime(o, "startedAt", &d.started_at);
    ReadOptTime(o, "endedAt", &d.ended_at);
    ReadOptFloat(o, "talkRatioUser", &d.talk_ratio_user);
    ReadString(o, "processingStatus", &d.processing_status);
    ReadString(o, "transcriptionStatus", &d.transcription_status);
    ReadString(o, "analysisStatus", &d.analysis_status);
    ReadOptInt(o, "confidenceScore", &d.confidence_score);
    analysis = Member(o, "analysisJson");
    confidence = Member(o, "confidenceJson");
    if (const json* segs = Array(o, "segments")) {
      d.transcript_segments.reserve(segs->size());
      for (const json& e : *segs) {
        const json& so = Object("segments", e);
        pages::TranscriptSegment s;
        ReadString(so, "speakerLabel", &s.speaker_label);
        ReadString(so, "textRaw", &s.text_raw);
        ReadString(so, "textClean", &s.text_clean);
        ReadInt(so, "startMs", &s.start_ms);
        ReadInt(so, "endMs", &s.end_ms);
        d.transcript_segments.push_back(std::move(s));
      }
    }
  } catch (const DecodeError& e) {
    if (err) *err = e.text;
    return std::nullopt;
  }
  // The embedded objects decode on their own: a fault there costs only that part.
  if (analysis != nullptr) {
    try {
      d.analysis = DecodeAnalysis(*analysis);
    } catch (const DecodeError& e) {
      out.analysis_error = e.text;
    }
  }
  if (confidence != nullptr) {
    try {
      d.confidence_data = DecodeConfidence(*confidence);
    } catch (const DecodeError& e) {
      out.confidence_error = e.text;
    }
  }
  return out;
}

std::optional<std::vector<pages::Playbook>> decodePlaybooks(std::string_view body,
                                                            std::string* err) {
  auto doc = ParseObject(body, err);
  if (!doc) return std::nullopt;
  std::vector<pages::Playbook> out;
  try {
    if (doc->is_null()) return out;
    if (const json* templates = Array(*doc, "templates")) {
      for (const json& e : *templates) {
        const json& o = Object("templates", e);
        pages::Playbook p;
        ReadString(o, "id", &p.id);
        ReadString(o, "name", &p.name);
        ReadString(o, "callType", &p.call_type);
        bool declared = false;  // read for its type only: a template is one whatever it says
        ReadBool(o, "isTemplate", &declared);
        p.is_template = true;
        ReadChecklist(o, &p);
        if (const json* rules = Member(o, "nudgeRules")) {
          const json& ro = Object("nudgeRules", *rules);
          std::optional<double> ratio;
          ReadOptFloat(ro, "maxTalkRatio", &ratio);
          p.max_talk_ratio = ratio.value_or(0);
          int64_t interval = 0;
          ReadInt(ro, "nudgeIntervalSeconds", &interval);
          std::vector<std::string> questions;
          ReadStrings(ro, "questions", &questions);
        }
        out.push_back(std::move(p));
      }
    }
    if (const json* own = Array(*doc, "playbooks")) {
      for (const json& e : *own) {
        const json& o = Object("playbooks", e);
        pages::Playbook p;
        ReadString(o, "id", &p.id);
        ReadString(o, "name", &p.name);
        ReadString(o, "callType", &p.call_type);
        ReadChecklist(o, &p);
        out.push_back(std::move(p));
      }
    }
  } catch (const DecodeError& e) {
    if (err) *err = e.text;
    return std::nullopt;
  }
  return out;
}

}  // namespace quendra::routes
