/*
 * Converts the realtime service's messages between JSON and the plain records declared in
 * realtime_messages.h. Decoding runs from DecodeRealtimeMessage, which parses the text and resets
 * the record, into the FromJson overloads. Those read each field through small Get readers that go
 * into nested records and lists through GetRecord and GetList. Reading stops at the first value of
 * the wrong type, so fields read before it keep their new values. Encoding builds ordered_json
 * objects field by field, leaving out or nulling empty fields as each record's rules say.
 */
#include "stream/realtime_messages.h"

#include <limits>

#include "base/json.h"

namespace quendra::stream {
namespace {

// All three numeric kinds report "number", so a decode error never says whether the offending
// number was integral or floating.
const char* TypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

// Always answers false, so callers can write return TypeError(...); a null err drops the text.
// Example: key "text" holding 5 gives: cannot decode "text": want string, got number.
bool TypeError(std::string_view key, const char* want, const Json& got, std::string* err) {
  if (err)
    *err = "cannot decode \"" + std::string(key) + "\": want " + want + ", got " + TypeName(got);
  return false;
}

// Each reader leaves *out unchanged for a missing key or null, like the
// service's own encoder expects of a lenient reader.
const Json* Field(const Json& obj, std::string_view key) {
  // For a non-object obj, nlohmann's find answers end(), so such a value reads as having no fields
  // at all.
  auto it = obj.find(key);
  // A null value counts as absent, so {"speaker": null} and {} both give nullptr.
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Takes the value itself rather than its object, so list elements and map values reuse it, and
// their errors name the enclosing key.
bool ReadString(const Json& v, std::string_view key, std::string* out, std::string* err) {
  if (!v.is_string()) return TypeError(key, "string", v, err);
  *out = v.get<std::string>();
  return true;
}

bool GetString(const Json& obj, std::string_view key, std::string* out, std::string* err) {
  const Json* v = Field(obj, key);
  return !v || ReadString(*v, key, out, err);
}

bool GetDouble(const Json& obj, std::string_view key, double* out, std::string* err) {
  const Json* v = Field(obj, key);
  if (!v) return true;
  // is_number also accepts integers, so "start_time": 3 reads as 3.0.
  if (!v->is_number()) return TypeError(key, "number", *v, err);
  *out = v->get<double>();
  return true;
}

bool GetBool(const Json& obj, std::string_view key, bool* out, std::string* err) {
  const Json* v = Field(obj, key);
  if (!v) return true;
  if (!v->is_boolean()) return TypeError(key, "bool", *v, err);
  *out = v->get<bool>();
  return true;
}

// An integer field takes only integral JSON numbers in range: 2.5 or 1e2 is a
// type error, not a silently truncated value.
bool GetInt(const Json& obj, std::string_view key, int64_t* out, std::string* err) {
  const Json* v = Field(obj, key);
  if (!v) return true;
  // nlohmann also counts an unsigned number as an integer, and its parser stores non-negative
  // integers as unsigned, so this branch sees only negative values.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    *out = v->get<int64_t>();
    return true;
  }
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    // Example: 9223372036854775808 (2^63) is above the int64 maximum and becomes a type error
    // rather than wrapping to a negative value.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return TypeError(key, "int", *v, err);
    }
    *out = static_cast<int64_t>(u);
    return true;
  }
  return TypeError(key, "int", *v, err);
}

// A fresh mutable T is filled and only published as shared_ptr<const T> once it decodes fully; on
// a nested failure *out keeps its old record and err already names the inner key.
template <typename T>
bool GetRecord(const Json& obj, std::string_view key, std::shared_ptr<const T>* out,
               std::string* err) {
  const Json* v = Field(obj, key);
  if (!v) {
    // Reset so that an absent key never leaves an earlier record in a reused *out.
    out->reset();
    return true;
  }
  if (!v->is_object()) return TypeError(key, "object", *v, err);
  auto rec = std::make_shared<T>();
  if (!FromJson(*v, rec.get(), err)) return false;
  *out = std::move(rec);
  return true;
}

// A list whose null elements decode to a zero value (texts, checklist items,
// segments).
template <typename T, typename ReadOne>
bool GetList(const Json& obj, std::string_view key, std::optional<std::vector<T>>* out,
             std::string* err, ReadOne read_one) {
  const Json* v = Field(obj, key);
  if (!v) {
    out->reset();
    return true;
  }
  if (!v->is_array()) return TypeError(key, "array", *v, err);
  std::vector<T> list;
  list.reserve(v->size());
  for (const Json& e : *v) {
    // The zero value stays in place for a null element, so positions match the JSON array: [null,
    // "a"] gives {"", "a"}.
    T item{};
    // One bad element fails the whole list, and *out is left untouched.
    if (!e.is_null() && !read_one(e, &item)) return false;
    list.push_back(std::move(item));
  }
  *out = std::move(list);
  return true;
}

bool GetTextList(const Json& obj, std::string_view key, std::optional<TextList>* out,
                 std::string* err) {
  // key and err are captured by reference; GetList calls the lambda before returning, so both are
  // still alive. A bad element's error names the list key, not its index.
  return GetList<std::string>(obj, key, out, err, [&](const Json& e, std::string* s) {
    return ReadString(e, key, s, err);
  });
}

template <typename T>
bool GetRecordList(const Json& obj, std::string_view key, std::optional<std::vector<T>>* out,
                   std::string* err) {
  // The FromJson overload for T is chosen at compile time, so any record type with an overload can
  // be listed.
  return GetList<T>(obj, key, out, err, [&](const Json& e, T* item) {
    if (!e.is_object()) return TypeError(key, "object", e, err);
    return FromJson(e, item, err);
  });
}

bool GetMergeMap(const Json& obj, std::string_view key, std::optional<MergeMap>* out,
                 std::string* err) {
  const Json* v = Field(obj, key);
  if (!v) {
    out->reset();
    return true;
  }
  if (!v->is_object()) return TypeError(key, "object", *v, err);
  MergeMap m;
  // A null value still creates an entry, mapped to the empty string.
  for (const auto& [k, val] : v->items()) {
    std::string s;
    if (!val.is_null() && !ReadString(val, key, &s, err)) return false;
    m[k] = std::move(s);
  }
  *out = std::move(m);
  return true;
}

template <typename T>
OrderedJson ListToJson(const std::optional<std::vector<T>>& v) {
  // An absent list is written as null and an empty one as [], which keeps the two apart on the
  // wire.
  if (!v) return nullptr;
  OrderedJson arr = OrderedJson::array();
  for (const auto& e : *v) {
    // Strings are pushed as they are because ToJson has no string overload.
    if constexpr (std::is_same_v<T, std::string>) {
      arr.push_back(e);
    } else {
      arr.push_back(ToJson(e));
    }
  }
  return arr;
}

OrderedJson MapToJson(const std::optional<MergeMap>& m) {
  if (!m) return nullptr;
  // An empty map is written as {}, and only an absent one as null.
  OrderedJson obj = OrderedJson::object();
  for (const auto& [k, v] : *m) obj[k] = v;  // std::map iterates in byte order
  return obj;
}

template <typename T>
bool Filled(const std::optional<std::vector<T>>& v) {
  // Absent and empty count alike here; this is the test for "omitted when empty" lists.
  return v && !v->empty();
}

// Used only for the top-level message, so its text names no key.
bool NotObject(const Json& j, std::string* err) {
  if (err) *err = std::string("cannot decode message: want object, got ") + TypeName(j);
  return false;
}

}  // namespace

OrderedJson ToJson(const TranscriptSegment& v) {
  OrderedJson j = OrderedJson::object();
  j["text"] = v.text;
  // Reading an omitted speaker back leaves it "", so encoding then decoding keeps the value.
  if (!v.speaker.empty()) j["speaker"] = v.speaker;
  j["start_time"] = v.start_time;
  j["end_time"] = v.end_time;
  j["is_final"] = v.is_final;
  return j;
}

OrderedJson ToJson(const InsightAlert& v) {
  OrderedJson j = OrderedJson::object();
  j["message"] = v.message;
  j["severity"] = v.severity;
  return j;
}

OrderedJson ToJson(const InsightNextStep& v) {
  OrderedJson j = OrderedJson::object();
  j["action"] = v.action;
  if (!v.reason.empty()) j["reason"] = v.reason;
  if (!v.priority.empty()) j["priority"] = v.priority;
  return j;
}

OrderedJson ToJson(const InsightChecklistItem& v) {
  OrderedJson j = OrderedJson::object();
  j["item"] = v.item;
  j["checked"] = v.checked;
  return j;
}

OrderedJson ChecklistToJson(const std::optional<Checklist>& v) { return ListToJson(v); }

OrderedJson ToJson(const StructuredInsight& v) {
  OrderedJson j = OrderedJson::object();
  if (v.alert) j["alert"] = ToJson(*v.alert);
  if (v.next_step) j["nextStep"] = ToJson(*v.next_step);
  if (Filled(v.next_steps)) {
    OrderedJson arr = OrderedJson::array();
    // A null step pointer is written as JSON null, but FromJson drops null steps, so [step, null]
    // reads back as a one-element list.
    for (const auto& s : *v.next_steps) arr.push_back(s ? ToJson(*s) : OrderedJson(nullptr));
    j["nextSteps"] = std::move(arr);
  }
  if (Filled(v.key_points)) j["keyPoints"] = ListToJson(v.key_points);
  if (Filled(v.checklist)) j["checklist"] = ListToJson(v.checklist);
  if (Filled(v.prompts_to_remove)) j["promptsToRemove"] = ListToJson(v.prompts_to_remove);
  return j;
}

OrderedJson ToJson(const FullInsightState& v) {
  OrderedJson j = OrderedJson::object();
  // Both keys are written even when absent (as null), unlike StructuredInsight, which leaves them
  // out.
  j["keyPoints"] = ListToJson(v.key_points);
  j["checklist"] = ListToJson(v.checklist);
  return j;
}

OrderedJson ToJson(const SpeakerMergeEvent& v) {
  OrderedJson j = OrderedJson::object();
  // Always written: an absent map gives null and an empty one {}.
  j["mergeMap"] = MapToJson(v.merge_map);
  j["reasoning"] = v.reasoning;
  if (Filled(v.corrected_segments)) j["correctedSegments"] = ListToJson(v.corrected_segments);
  return j;
}

OrderedJson ToJson(const RealtimeMessage& v) {
  OrderedJson j = OrderedJson::object();
  j["type"] = v.type;
  if (!v.message.empty()) j["message"] = v.message;
  if (v.segment) j["segment"] = ToJson(*v.segment);
  if (!v.chunk.empty()) j["chunk"] = v.chunk;
  if (!v.insight.empty()) j["insight"] = v.insight;
  if (v.update) j["update"] = ToJson(*v.update);
  if (v.full_state) j["fullState"] = ToJson(*v.full_state);
  if (Filled(v.checklist)) j["checklist"] = ListToJson(v.checklist);
  // Here an empty merge map is left out, whereas SpeakerMergeEvent always writes its own.
  if (v.merge_map && !v.merge_map->empty()) j["mergeMap"] = MapToJson(v.merge_map);
  if (!v.reasoning.empty()) j["reasoning"] = v.reasoning;
  if (Filled(v.corrected_segments)) j["correctedSegments"] = ListToJson(v.corrected_segments);
  // A message carrying maxSpeakers 0 is encoded without the key, and reads back as 0 anyway.
  if (v.max_speakers != 0) j["maxSpeakers"] = v.max_speakers;
  if (!v.debug_wav.empty()) j["wav"] = v.debug_wav;
  return j;
}

bool FromJson(const Json& j, TranscriptSegment* out, std::string* err) {
  // The && chain stops at the first failing reader; the fields before it have already been written
  // into *out.
  return GetString(j, "text", &out->text, err) && GetString(j, "speaker", &out->speaker, err) &&
         GetDouble(j, "start_time", &out->start_time, err) &&
         GetDouble(j, "end_time", &out->end_time, err) &&
         GetBool(j, "is_final", &out->is_final, err);
}

bool FromJson(const Json& j, InsightAlert* out, std::string* err) {
  return GetString(j, "message", &out->message, err) &&
         GetString(j, "severity", &out->severity, err);
}

bool FromJson(const Json& j, InsightNextStep* out, std::string* err) {
  return GetString(j, "action", &out->action, err) && GetString(j, "reason", &out->reason, err) &&
         GetString(j, "priority", &out->priority, err);
}

bool FromJson(const Json& j, InsightChecklistItem* out, std::string* err) {
  return GetString(j, "item", &out->item, err) && GetBool(j, "checked", &out->checked, err);
}

bool FromJson(const Json& j, StructuredInsight* out, std::string* err) {
  if (!GetRecord(j, "alert", &out->alert, err)) return false;
  if (!GetRecord(j, "nextStep", &out->next_step, err)) return false;
  // Read by hand rather than through GetRecordList because the elements are shared pointers and
  // null ones are skipped rather than zero-filled.
  if (const Json* v = Field(j, "nextSteps")) {
    if (!v->is_array()) return TypeError("nextSteps", "array", *v, err);
    std::vector<std::shared_ptr<const InsightNextStep>> steps;
    for (const Json& e : *v) {
      if (e.is_null()) continue;  // a null step carries nothing to show
      if (!e.is_object()) return TypeError("nextSteps", "object", e, err);
      auto step = std::make_shared<InsightNextStep>();
      if (!FromJson(e, step.get(), err)) return false;
      steps.push_back(std::move(step));
    }
    out->next_steps = std::move(steps);
  } else {
    // Reset so that an absent nextSteps does not keep a list from an earlier decode into the same
    // record.
    out->next_steps.reset();
  }
  return GetTextList(j, "keyPoints", &out->key_points, err) &&
         GetRecordList(j, "checklist", &out->checklist, err) &&
         GetTextList(j, "promptsToRemove", &out->prompts_to_remove, err);
}

bool FromJson(const Json& j, FullInsightState* out, std::string* err) {
  return GetTextList(j, "keyPoints", &out->key_points, err) &&
         GetRecordList(j, "checklist", &out->checklist, err);
}

bool FromJson(const Json& j, SpeakerMergeEvent* out, std::string* err) {
  return GetMergeMap(j, "mergeMap", &out->merge_map, err) &&
         GetString(j, "reasoning", &out->reasoning, err) &&
         GetRecordList(j, "correctedSegments", &out->corrected_segments, err);
}

bool FromJson(const Json& j, RealtimeMessage* out, std::string* err) {
  // A bare JSON null decodes as success; through DecodeRealtimeMessage this yields a default
  // record with an empty type, which dispatch ignores.
  if (j.is_null()) return true;
  if (!j.is_object()) return NotObject(j, err);
  return GetString(j, "type", &out->type, err) && GetString(j, "message", &out->message, err) &&
         GetRecord(j, "segment", &out->segment, err) && GetString(j, "chunk", &out->chunk, err) &&
         GetString(j, "insight", &out->insight, err) && GetRecord(j, "update", &out->update, err) &&
         GetRecord(j, "fullState", &out->full_state, err) &&
         GetRecordList(j, "checklist", &out->checklist, err) &&
         GetMergeMap(j, "mergeMap", &out->merge_map, err) &&
         GetString(j, "reasoning", &out->reasoning, err) &&
         GetRecordList(j, "correctedSegments", &out->corrected_segments, err) &&
         GetInt(j, "maxSpeakers", &out->max_speakers, err) &&
         GetString(j, "wav", &out->debug_wav, err);
}

bool DecodeRealtimeMessage(std::string_view text, RealtimeMessage* out, std::string* err) {
  std::string parse_err;
  std::optional<Json> j = base::Parse(text, &parse_err);
  if (!j) {
    // Too deep is worth naming; any other fault is plain "invalid JSON".
    if (err) *err = parse_err.rfind("JSON nested", 0) == 0 ? parse_err : "invalid JSON";
    return false;
  }
  *out = RealtimeMessage{};
  return FromJson(*j, out, err);
}

}  // namespace quendra::stream
