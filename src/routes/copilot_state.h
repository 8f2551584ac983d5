#pragma once
// The memory of one live copilot page: speaker colours, the You speaker,
// word counts, the transcript turns and the insights. One per copilot
// WebSocket connection, kept across sessions.
//
// Locking: every method takes `mu` itself and never calls another method
// while holding it. Code that reads or writes the public fields directly
// holds `mu` (exclusively to write, shared to read). `mu` may be held while
// a message is written to the connection, never the other way round.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "stream/realtime_messages.h"

namespace quendra::routes {

// One transcript turn as last pushed to the page, kept to redraw it.
struct TranscriptEntryData {
  int64_t TurnId = 0;
  std::string SpeakerId;
  std::string Text;        // the turn's displayed text
  int64_t ColorIndex = 0;  // 0..4
};

// The insights shown in the insight panel. The state owns copies of what
// it keeps; the records behind the shared pointers are never changed.
struct InsightState {
  std::shared_ptr<const stream::InsightAlert> Alert;  // replaced by a newer one, never cleared
  std::vector<stream::NextStepEntry> NextSteps;       // display order, at most kMaxNextSteps
  std::vector<std::string> KeyPoints;
  std::vector<stream::InsightChecklistItem> Checklist;
};

// The text gathered for the turn being written.
struct TurnText {
  std::string Final;
  std::string Partial;  // the most recent partial text
};

class CopilotState {
 public:
  static constexpr size_t kMaxNextSteps = 5;
  static constexpr int64_t kSpeakerColors = 5;
  // The final text one entry gathers before its speaker goes on in a new
  // entry: every change to a turn re-sends its whole text, so this keeps
  // what reaches the page in step with what the service sends. About half
  // an hour of one voice without a break.
  static constexpr size_t kMaxTurnText = 32 * 1024;

  mutable std::shared_mutex mu;
  std::map<std::string, int64_t> speakerMap;  // entries added, never removed
  std::string youSpeakerId;
  std::map<std::string, int64_t> speakerWordCounts;
  std::string currentSpeakerId;
  int64_t currentTurnId = 0;
  TurnText currentText;
  std::vector<TranscriptEntryData> transcriptEntries;
  // The positions in transcriptEntries of each speaker's entries, kept with
  // them, so that finding or moving one speaker's turns costs what it finds
  // or moves, not the whole transcript.
  std::map<std::string, std::vector<size_t>, std::less<>> entriesBySpeaker;
  bool firstTranscriptSent = false;
  bool speakerManuallySelected = false;
  InsightState insightState;
  int64_t nextStepIDSeq = 0;

  int64_t getSpeakerColorIndex(const std::string& speakerId);
  void setYouSpeaker(const std::string& speakerId);
  bool isSpeakerManuallySelected() const;
  bool hasTranscripts() const;
  std::string getYouSpeaker() const;
  // Byte comparison: an empty id is You while no You speaker is set.
  bool isYou(std::string_view speakerId) const;

  void addWordCount(const std::string& speakerId, int64_t count);
  std::map<std::string, int64_t> getSpeakingRatios() const;
  int64_t getTotalWords() const;
  std::map<std::string, int64_t> getSpeakerColorMap() const;

  void addTranscriptEntry(int64_t turnId, const std::string& speakerId, const std::string& text,
                          int64_t colorIndex);
  // The entry of the turn gets the text; an unknown turn changes nothing.
  void updateTranscriptEntryText(int64_t turnId, const std::string& text);
  std::vector<TranscriptEntryData> getEntriesBySpeaker(std::string_view speakerId) const;

  // Adds a prompt at the end (placed by a later sortNextSteps). When the list
  // is full, the first unpinned prompt makes room; when all are pinned, the
  // step is dropped and the id counter stays. A null step is ignored.
  void addNextStep(std::shared_ptr<const stream::InsightNextStep> step);
  // Each text removes at most one prompt: the last one whose lower-cased
  // action contains the trimmed, lower-cased text or is contained in it.
  int removePromptsByText(const std::vector<std::string>& texts);
  // Stable: pinned first, then "high" (and any unknown priority), "medium",
  // "low", then newer (higher id) first.
  void sortNextSteps();
  void pinNextStep(int64_t id);
  void unpinNextStep(int64_t id);
  void deleteNextStep(int64_t id);

  // Inverts the checked flag of the item at `index`; false (and no change)
  // when the index is out of range.
  bool ToggleChecklistItem(int64_t index);
  // A copy of the insights, taken under the read lock, for rendering.
  InsightState CopyInsights() const;
};

std::shared_ptr<CopilotState> NewCopilotState();

// Reads a numeric value of a page request: a JSON number truncated toward
// zero, a decimal text, else 0; values beyond the 64-bit range give the
// nearest limit. `value` is null when the member is absent.
int64_t parseIntValue(const nlohmann::json* value);

// Words of a text: maximal runs of characters that are not Unicode white
// space. Bytes that are not valid UTF-8 count as word characters.
int64_t CountWords(std::string_view text);

}  // namespace quendra::routes
