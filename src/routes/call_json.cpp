// Decoding of the backend's call, call-list and playbook answers. Types are
// checked strictly (a fractional number where an integer belongs fails the
// whole answer); null reads like a missing key.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "base/json.h"
#include "base/json_shape.h"
#include "base/log.h"
#include "base/log_every.h"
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
  if (!t)
    throw DecodeError{"cannot decode \"" + std::string(key) + "\": not an RFC 3339 date-time"};
  return *t;
}

void ReadTime(const json& obj, std::string_view key, pages::Time* out) {
  if (const json* v = Member(obj, key)) *out = AsTime(key, *v);
}

void ReadOptTime(const json& obj, std::string_view key, std::optional<pages::Time>* out) {
  if (const json* v = Member(obj, key)) *out = AsTime(key, *v);
}

// An object value (an element or a member); null reads as an empty object.
const json& Object(std::string_view key, const json& v) {
  static const json kEmpty = json::object();
  if (v.is_null()) return kEmpty;
  if (!v.is_object()) Fail(key, "object", v);
  return v;
}

// Lists this short are decoded once and kept: they cost little more than
// their text, and an ordinary page then decodes each item only once.
constexpr std::size_t kKeptListItems = 1000;
constexpr std::size_t kKeptListText = 256 * 1024;
// A page shows at most this many items of one list. Far more than any real
// call history or transcript, it keeps the page the window has to hold (and
// the time to render it) bounded whatever the backend sends.
constexpr std::size_t kShownListItems = 10000;

// The list member `key` of `obj`, empty when missing or null. Its elements
// are decoded by `decode(list, element, check)` (`list` holds the lists
// inside the element). A short list is decoded here and kept. A longer one
// is decoded here only when `check`, so that a fault anywhere fails the
// answer now, and again each time a page walks it, one element at a time,
// without keeping them: however long the backend makes it, it costs the
// memory of its text.
template <class T, class Decode>
pages::List<T> ReadList(const base::JsonText& text, const json& obj, std::string_view key,
                        bool check, Decode decode) {
  const json* v = Member(obj, key);
  if (v == nullptr) return {};
  std::optional<base::JsonList> list = text.List(*v);
  if (!list) Fail(key, "array", *v);
  if (list->size() == 0) return {};
  // A walk that cannot read the list fails the answer like any other fault.
  std::string walk_error;
  const auto walk_failed = [&] {
    throw DecodeError{"cannot decode \"" + std::string(key) + "\": " + walk_error};
  };
  if (list->size() <= kKeptListItems && list->text_size() <= kKeptListText) {
    std::vector<T> items;
    items.reserve(list->size());
    if (!list->ForEach(
            [&](const json& e) {
              items.push_back(decode(*list, e, check));
              return true;
            },
            &walk_error)) {
      walk_failed();
    }
    return pages::List<T>(std::move(items));
  }
  if (check) {
    if (!list->ForEach(
            [&](const json& e) {
              (void)decode(*list, e, true);
              return true;
            },
            &walk_error)) {
      walk_failed();
    }
    if (list->size() > kShownListItems) {
      // Every request for such a page brings it again: at most a line a second.
      static base::LogLineEvery cut;
      cut.Note(fmt::format("[backend] \"{}\" holds {} items: pages show the first {}, {} left out",
                           key, list->size(), kShownListItems, list->size() - kShownListItems));
    }
  }
  const std::size_t total = list->size();
  return pages::List<T>::FromSource(std::min(total, kShownListItems), total,
                                    [list = std::move(*list), decode](const auto& visit) {
                                      try {
                                        std::size_t shown = 0;
                                        list.ForEach([&](const json& e) {
                                          return shown++ < kShownListItems &&
                                                 visit(decode(list, e, false));
                                        });
                                      } catch (const DecodeError&) {
                                        // Not reached: the same elements decoded when the answer
                                        // was read (and a walk that could not read them failed it
                                        // then).
                                      }
                                    });
}

// A list of texts; a null element reads as an empty text.
pages::List<std::string> ReadStrings(const base::JsonText& text, const json& obj,
                                     std::string_view key, bool check) {
  return ReadList<std::string>(text, obj, key, check,
                               [key](const base::JsonText&, const json& e, bool) {
                                 if (e.is_null()) return std::string();
                                 if (!e.is_string()) Fail(key, "string", e);
                                 return e.get<std::string>();
                               });
}

// The answer's text read by `shape`: nullopt (and `err`) when it is not JSON
// or its root is neither an object nor null.
std::optional<base::ShapedJson> ParseObject(std::string body, const base::JsonShape& shape,
                                            std::string* err) {
  std::string perr;
  auto doc = base::ShapedJson::Parse(std::move(body), shape, &perr);
  if (!doc) {
    if (err) *err = perr;
    return std::nullopt;
  }
  if (!doc->root().is_null() && !doc->root().is_object()) {
    if (err) *err = std::string("want a JSON object, got ") + doc->root().type_name();
    return std::nullopt;
  }
  return doc;
}

// ---- what each answer reads ----

using Kind = base::JsonShape::Kind;

// Tables of field names, packed several to a line as the answers list them.
// clang-format off
const base::JsonShape kCallShape{{{"id"}, {"callType"}, {"outcomeTag"}, {"title"}, {"summaryText"},
                                  {"startedAt"}, {"endedAt"}, {"processingStatus"},
                                  {"confidenceScore"}, {"confidenceLabel"}}};
const base::JsonShape kCallListShape{{{"calls", Kind::kList, &kCallShape}}};

const base::JsonShape kSegmentShape{
    {{"speakerLabel"}, {"textRaw"}, {"textClean"}, {"startMs"}, {"endMs"}}};
const base::JsonShape kSummaryShape{{{"overview"}, {"keyPoints", Kind::kList}, {"outcome"}}};
const base::JsonShape kActionItemShape{{{"description"}, {"owner"}}};
const base::JsonShape kAnalysisShape{
    {{"summary", Kind::kObject, &kSummaryShape}, {"actionItems", Kind::kList, &kActionItemShape}}};
const base::JsonShape kConfidenceShape{{{"score"}, {"label"}, {"engagementLevel"},
                                        {"buyingSignals", Kind::kList},
                                        {"stallingSignals", Kind::kList}, {"objectionCount"},
                                        {"nextStepAgreed"}, {"keyRisks", Kind::kList},
                                        {"recommendation"}, {"reasoning"}}};
const base::JsonShape kCallDetailShape{{{"id"}, {"callType"}, {"outcomeTag"}, {"title"},
                                        {"summaryText"}, {"startedAt"}, {"endedAt"},
                                        {"talkRatioUser"}, {"processingStatus"},
                                        {"transcriptionStatus"}, {"analysisStatus"},
                                        {"confidenceScore"},
                                        {"analysisJson", Kind::kObject, &kAnalysisShape},
                                        {"confidenceJson", Kind::kObject, &kConfidenceShape},
                                        {"segments", Kind::kList, &kSegmentShape}}};

const base::JsonShape kNudgeRulesShape{
    {{"maxTalkRatio"}, {"nudgeIntervalSeconds"}, {"questions", Kind::kList}}};
const base::JsonShape kTemplateShape{{{"id"}, {"name"}, {"callType"}, {"isTemplate"},
                                      {"checklistItems", Kind::kList},
                                      {"nudgeRules", Kind::kObject, &kNudgeRulesShape}}};
const base::JsonShape kPlaybookShape{
    {{"id"}, {"name"}, {"callType"}, {"checklistItems", Kind::kList}}};
const base::JsonShape kPlaybooksShape{
    {{"templates", Kind::kList, &kTemplateShape}, {"playbooks", Kind::kList, &kPlaybookShape}}};
// clang-format on

// ---- element decoders: (the list it came from, the element, check) ----

pages::Call DecodeCall(const base::JsonText&, const json& e, bool) {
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
  return c;
}

pages::TranscriptSegment DecodeSegment(const base::JsonText&, const json& e, bool) {
  const json& so = Object("segments", e);
  pages::TranscriptSegment s;
  ReadString(so, "speakerLabel", &s.speaker_label);
  ReadString(so, "textRaw", &s.text_raw);
  ReadString(so, "textClean", &s.text_clean);
  ReadInt(so, "startMs", &s.start_ms);
  ReadInt(so, "endMs", &s.end_ms);
  return s;
}

pages::ActionItem DecodeActionItem(const base::JsonText&, const json& e, bool) {
  const json& io = Object("actionItems", e);
  pages::ActionItem item;
  ReadString(io, "description", &item.description);
  ReadString(io, "owner", &item.owner);
  return item;
}

// A template (`is_template`) or one of the user's own playbooks.
pages::Playbook DecodePlaybook(const base::JsonText& text, const json& e, bool check,
                               bool is_template) {
  const json& o = Object(is_template ? "templates" : "playbooks", e);
  pages::Playbook p;
  ReadString(o, "id", &p.id);
  ReadString(o, "name", &p.name);
  ReadString(o, "callType", &p.call_type);
  p.is_template = is_template;
  if (is_template) {
    bool declared = false;  // read for its type only: a template is one whatever it says
    ReadBool(o, "isTemplate", &declared);
  }
  p.checklist_items = ReadStrings(text, o, "checklistItems", check);
  if (!is_template) return p;
  if (const json* rules = Member(o, "nudgeRules")) {
    const json& ro = Object("nudgeRules", *rules);
    std::optional<double> ratio;
    ReadOptFloat(ro, "maxTalkRatio", &ratio);
    p.max_talk_ratio = ratio.value_or(0);
    int64_t interval = 0;
    ReadInt(ro, "nudgeIntervalSeconds", &interval);
    if (check) (void)ReadStrings(text, ro, "questions", true);  // read for its type only
  }
  return p;
}

pages::CallAnalysis DecodeAnalysis(const base::JsonText& text, const json& v) {
  const json& obj = Object("analysisJson", v);
  pages::CallAnalysis a;
  if (const json* s = Member(obj, "summary")) {
    const json& so = Object("summary", *s);
    pages::AnalysisSummary summary;
    ReadString(so, "overview", &summary.overview);
    summary.key_points = ReadStrings(text, so, "keyPoints", true);
    ReadString(so, "outcome", &summary.outcome);
    a.summary = std::move(summary);
  }
  a.action_items = ReadList<pages::ActionItem>(text, obj, "actionItems", true, DecodeActionItem);
  return a;
}

pages::DealConfidenceData DecodeConfidence(const base::JsonText& text, const json& v) {
  const json& obj = Object("confidenceJson", v);
  pages::DealConfidenceData d;
  ReadInt(obj, "score", &d.score);
  ReadString(obj, "label", &d.label);
  ReadString(obj, "engagementLevel", &d.engagement_level);
  d.buying_signals = ReadStrings(text, obj, "buyingSignals", true);
  d.stalling_signals = ReadStrings(text, obj, "stallingSignals", true);
  ReadInt(obj, "objectionCount", &d.objection_count);
  ReadBool(obj, "nextStepAgreed", &d.next_step_agreed);
  d.key_risks = ReadStrings(text, obj, "keyRisks", true);
  ReadString(obj, "recommendation", &d.recommendation);
  ReadString(obj, "reasoning", &d.reasoning);
  return d;
}

}  // namespace

std::optional<pages::List<pages::Call>> DecodeCallList(std::string body, std::string* err) {
  auto doc = ParseObject(std::move(body), kCallListShape, err);
  if (!doc) return std::nullopt;
  try {
    if (doc->root().is_null()) return pages::List<pages::Call>();
    return ReadList<pages::Call>(*doc, doc->root(), "calls", true, DecodeCall);
  } catch (const DecodeError& e) {
    if (err) *err = e.text;
    return std::nullopt;
  }
}

std::optional<DecodedCallDetail> DecodeCallDetail(std::string body, std::string* err) {
  auto doc = ParseObject(std::move(body), kCallDetailShape, err);
  if (!doc) return std::nullopt;
  DecodedCallDetail out;
  pages::CallDetail& d = out.detail;
  const json* analysis = nullptr;
  const json* confidence = nullptr;
  try {
    if (doc->root().is_null()) return out;
    const json& o = doc->root();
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
    d.transcript_segments =
        ReadList<pages::TranscriptSegment>(*doc, o, "segments", true, DecodeSegment);
  } catch (const DecodeError& e) {
    if (err) *err = e.text;
    return std::nullopt;
  }
  // The embedded objects decode on their own: a fault there costs only that part.
  if (analysis != nullptr) {
    try {
      d.analysis = DecodeAnalysis(*doc, *analysis);
    } catch (const DecodeError& e) {
      out.analysis_error = e.text;
    }
  }
  if (confidence != nullptr) {
    try {
      d.confidence_data = DecodeConfidence(*doc, *confidence);
    } catch (const DecodeError& e) {
      out.confidence_error = e.text;
    }
  }
  return out;
}

std::optional<pages::List<pages::Playbook>> DecodePlaybooks(std::string body, std::string* err) {
  auto doc = ParseObject(std::move(body), kPlaybooksShape, err);
  if (!doc) return std::nullopt;
  try {
    if (doc->root().is_null()) return pages::List<pages::Playbook>();
    auto templates =
        ReadList<pages::Playbook>(*doc, doc->root(), "templates", true,
                                  [](const base::JsonText& t, const json& e, bool check) {
                                    return DecodePlaybook(t, e, check, true);
                                  });
    auto own = ReadList<pages::Playbook>(*doc, doc->root(), "playbooks", true,
                                         [](const base::JsonText& t, const json& e, bool check) {
                                           return DecodePlaybook(t, e, check, false);
                                         });
    if (own.empty()) return templates;
    if (templates.empty()) return own;
    return pages::List<pages::Playbook>::FromSource(
        templates.size() + own.size(), templates.total() + own.total(),
        [templates, own](const std::function<bool(const pages::Playbook&)>& visit) {
          bool more = true;
          templates.ForEach([&](const pages::Playbook& p) { return more = visit(p); });
          if (more) own.ForEach(visit);
        });
  } catch (const DecodeError& e) {
    if (err) *err = e.text;
    return std::nullopt;
  }
}

}  // namespace quendra::routes
