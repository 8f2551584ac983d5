/*
 * Implements CopilotState's locked accessors and two lock-free helpers. Each method holds `mu`
 * only for its own duration: exclusively when it writes, shared when it reads. Transcript turns
 * are appended with their position recorded per speaker. Next-step prompts live in a capped list
 * that sortNextSteps re-orders. Pinning sets the flag under one lock and sorts under a second.
 * parseIntValue and CountWords touch no state.
 */
#include "routes/copilot_state.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "base/strings.h"
#include "base/utf8.h"
#include "routes/copilot_text.h"

namespace quendra::routes {

// Colours go by first-seen order modulo kSpeakerColors: the first five speakers get 0..4, and the
// sixth gets 5 % 5 = 0 again. A known speaker keeps its colour. The exclusive lock is taken even
// for a lookup because a miss inserts.
int64_t CopilotState::getSpeakerColorIndex(const std::string& speakerId) {
  std::unique_lock lock(mu);
  auto it = speakerMap.find(speakerId);
  if (it != speakerMap.end()) return it->second;
  const int64_t index = static_cast<int64_t>(speakerMap.size()) % kSpeakerColors;
  speakerMap.emplace(speakerId, index);
  return index;
}

void CopilotState::setYouSpeaker(const std::string& speakerId) {
  std::unique_lock lock(mu);
  // The flag stays set; nothing here clears it.
  youSpeakerId = speakerId;
  speakerManuallySelected = true;
}

bool CopilotState::isSpeakerManuallySelected() const {
  std::shared_lock lock(mu);
  return speakerManuallySelected;
}

bool CopilotState::hasTranscripts() const {
  std::shared_lock lock(mu);
  return !transcriptEntries.empty();
}

std::string CopilotState::getYouSpeaker() const {
  std::shared_lock lock(mu);
  return youSpeakerId;
}

bool CopilotState::isYou(std::string_view speakerId) const {
  std::shared_lock lock(mu);
  return speakerId == youSpeakerId;
}

void CopilotState::addWordCount(const std::string& speakerId, int64_t count) {
  std::unique_lock lock(mu);
  // operator[] starts an unseen speaker at zero before adding.
  speakerWordCounts[speakerId] += count;
}

std::map<std::string, int64_t> CopilotState::getSpeakingRatios() const {
  std::shared_lock lock(mu);
  return speakerWordCounts;
}

int64_t CopilotState::getTotalWords() const {
  std::shared_lock lock(mu);
  int64_t total = 0;
  for (const auto& [id, count] : speakerWordCounts) total += count;
  return total;
}

std::map<std::string, int64_t> CopilotState::getSpeakerColorMap() const {
  std::shared_lock lock(mu);
  return speakerMap;
}

void CopilotState::addTranscriptEntry(int64_t turnId, const std::string& speakerId,
                                      const std::string& text, int64_t colorIndex) {
  std::unique_lock lock(mu);
  // The recorded index is the size before the push, which is exactly where the new entry lands.
  entriesBySpeaker[speakerId].push_back(transcriptEntries.size());
  transcriptEntries.push_back({turnId, speakerId, text, colorIndex});
}

void CopilotState::updateTranscriptEntryText(int64_t turnId, const std::string& text) {
  std::unique_lock lock(mu);
  // Turn ids are unique and increasing, and the turn being written is the
  // last one: a search from the end finds it at once however long the call.
  for (auto it = transcriptEntries.rbegin(); it != transcriptEntries.rend(); ++it) {
    if (it->TurnId == turnId) {
      it->Text = text;
      return;
    }
    // Reaching an older turn means the wanted one is absent: for turns 3, 5, 8 and an update of 6,
    // the scan sees 8, then 5 < 6, and stops.
    if (it->TurnId < turnId) return;
  }
}

std::vector<TranscriptEntryData> CopilotState::getEntriesBySpeaker(
    std::string_view speakerId) const {
  std::shared_lock lock(mu);
  std::vector<TranscriptEntryData> out;
  auto it = entriesBySpeaker.find(speakerId);
  if (it == entriesBySpeaker.end()) return out;
  out.reserve(it->second.size());
  // Copies, so the caller can read them after the shared lock is released.
  for (const size_t i : it->second) out.push_back(transcriptEntries[i]);
  // A merge may append earlier turns after later ones.
  std::sort(out.begin(), out.end(), [](const TranscriptEntryData& a, const TranscriptEntryData& b) {
    return a.TurnId < b.TurnId;
  });
  return out;
}

void CopilotState::addNextStep(std::shared_ptr<const stream::InsightNextStep> step) {
  if (!step) return;
  // An empty priority becomes "medium", worked out before the lock is taken.
  std::string priority = step->priority.empty() ? std::string("medium") : step->priority;
  std::unique_lock lock(mu);
  std::vector<stream::NextStepEntry>& steps = insightState.NextSteps;
  // With five prompts where the first two are pinned, the third is erased and the new one
  // appended, leaving five.
  if (steps.size() >= kMaxNextSteps) {
    auto unpinned = std::find_if(steps.begin(), steps.end(),
                                 [](const stream::NextStepEntry& e) { return !e.pinned; });
    if (unpinned == steps.end()) return;  // every prompt pinned: the new one is dropped
    steps.erase(unpinned);
  }
  // The id advances only for a kept step, so ids keep increasing and sortNextSteps can rank newer
  // prompts by higher id.
  ++nextStepIDSeq;
  steps.push_back({nextStepIDSeq, std::move(step), false, std::move(priority)});
}

int CopilotState::removePromptsByText(const std::vector<std::string>& texts) {
  std::unique_lock lock(mu);
  std::vector<stream::NextStepEntry>& steps = insightState.NextSteps;
  int removed = 0;
  for (const std::string& text : texts) {
    const std::string wanted = LowerText(base::TrimUnicodeSpace(text));
    // Scanning from the back makes the last match the one removed, and the break limits each text
    // to one prompt. Erasing while counting down leaves the smaller indices valid.
    for (size_t i = steps.size(); i-- > 0;) {
      const std::string action = LowerText(steps[i].step ? steps[i].step->action : std::string());
      if (action.find(wanted) != std::string::npos || wanted.find(action) != std::string::npos) {
        steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(i));
        ++removed;
        break;
      }
    }
  }
  return removed;
}

namespace {

int PriorityRank(std::string_view priority) {
  if (priority == "medium") return 1;
  if (priority == "low") return 2;
  return 0;  // "high" and anything unknown
}

}  // namespace

void CopilotState::sortNextSteps() {
  std::unique_lock lock(mu);
  std::stable_sort(insightState.NextSteps.begin(), insightState.NextSteps.end(),
                   [](const stream::NextStepEntry& a, const stream::NextStepEntry& b) {
                     // Pinned entries go before unpinned ones, whatever their priority.
                     if (a.pinned != b.pinned) return a.pinned;
                     const int ra = PriorityRank(a.priority);
                     const int rb = PriorityRank(b.priority);
                     if (ra != rb) return ra < rb;
                     // Within equal pin state and rank, the higher id, the newer prompt, comes
                     // first.
                     return a.id > b.id;
                   });
}

namespace {

// Takes `mu` itself and releases it before pin and unpin call sortNextSteps, which locks again.
// std::shared_mutex is not recursive, so sorting inside this lock would deadlock. An unknown id
// changes nothing.
void SetPinned(CopilotState& state, int64_t id, bool pinned) {
  std::unique_lock lock(state.mu);
  for (stream::NextStepEntry& entry : state.insightState.NextSteps) {
    if (entry.id == id) {
      entry.pinned = pinned;
      return;
    }
  }
}

}  // namespace

void CopilotState::pinNextStep(int64_t id) {
  SetPinned(*this, id, true);
  sortNextSteps();
}

void CopilotState::unpinNextStep(int64_t id) {
  SetPinned(*this, id, false);
  sortNextSteps();
}

void CopilotState::deleteNextStep(int64_t id) {
  std::unique_lock lock(mu);
  std::vector<stream::NextStepEntry>& steps = insightState.NextSteps;
  auto it = std::find_if(steps.begin(), steps.end(),
                         [id](const stream::NextStepEntry& e) { return e.id == id; });
  if (it != steps.end()) steps.erase(it);
}

bool CopilotState::ToggleChecklistItem(int64_t index) {
  std::unique_lock lock(mu);
  std::vector<stream::InsightChecklistItem>& items = insightState.Checklist;
  // The cast is only for comparing with size(); negatives are rejected before it.
  if (index < 0 || static_cast<uint64_t>(index) >= items.size()) return false;
  items[static_cast<size_t>(index)].checked = !items[static_cast<size_t>(index)].checked;
  return true;
}

InsightState CopilotState::CopyInsights() const {
  std::shared_lock lock(mu);
  return insightState;
}

std::shared_ptr<CopilotState> NewCopilotState() { return std::make_shared<CopilotState>(); }

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// An optional sign, then digits only. An empty text, a lone sign or any other character gives 0,
// and a non-digit after saturation still gives 0, as in "99999999999999999999x".
int64_t ParseDecimal(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return 0;
  // Accumulate toward the sign so that the minimum itself is reachable;
  // past either limit the result stays at it.
  int64_t value = 0;
  bool saturated = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return 0;
    if (saturated) continue;
    const int digit = c - '0';
    if (negative) {
      // (kMin + digit) / 10 truncates toward zero, so the check lets the exact minimum through:
      // for "-9223372036854775808" the last step starts at -922337203685477580, equal to the
      // bound, and yields -9223372036854775808.
      if (value < (kMin + digit) / 10) {
        value = kMin;
        saturated = true;
      } else {
        value = value * 10 - digit;
      }
    } else {
      // For "9223372036854775808" the last step has 922337203685477580, which exceeds (kMax - 8) /
      // 10 = 922337203685477579, so the result pins at kMax.
      if (value > (kMax - digit) / 10) {
        value = kMax;
        saturated = true;
      } else {
        value = value * 10 + digit;
      }
    }
  }
  return value;
}

}  // namespace

int64_t parseIntValue(const nlohmann::json* value) {
  if (value == nullptr) return 0;
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<int64_t>();
  if (value->is_number_unsigned()) {
    const uint64_t u = value->get<uint64_t>();
    // Unsigned values above the int64 range clamp to the maximum rather than wrapping.
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (value->is_number_float()) {
    const double d = value->get<double>();
    if (std::isnan(d)) return 0;
    // 2^63 is exactly representable; anything at or past it is out of range.
    if (d >= 9223372036854775808.0) return kMax;
    if (d <= -9223372036854775808.0) return kMin;
    // 3.9 gives 3 and -3.9 gives -3.
    return static_cast<int64_t>(d);  // truncates toward zero
  }
  if (value->is_string()) return ParseDecimal(value->get_ref<const std::string&>());
  // Booleans, null, arrays and objects all give 0.
  return 0;
}

int64_t CountWords(std::string_view text) {
  int64_t words = 0;
  bool inWord = false;
  size_t i = 0;
  while (i < text.size()) {
    const base::Rune rune = base::DecodeRune(text, i);
    // Each white-space rune ends a word, and the next non-space rune starts one: a, two spaces, b,
    // a tab, c counts 3.
    if (base::IsUnicodeSpace(rune.value)) {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++words;
    }
    i += rune.width;
  }
  return words;
}

}  // namespace quendra::routes
