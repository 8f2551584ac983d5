#pragma once
// The talk-ratio card and the status indicator of the live copilot panel.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "html/writer.h"

namespace quendra::pages::fragments {

// One speaker's share of the words spoken so far.
struct SpeakerRatio {
  std::string speaker_id;
  std::string label;       // "You", or the transcript label of the speaker
  int64_t percentage = 0;  // count * 100 / total, cut toward zero
  bool is_you = false;
  std::string color_name;  // segment colour without "bg-"
};

// The card: the user's share, one bar segment per speaker and a coaching
// sentence; "Waiting for conversation..." while totalWords is 0.
void SpeakerRatioBar(html::Writer& w, const std::map<std::string, int64_t>& wordCounts,
                     std::string_view youSpeakerID, int64_t totalWords,
                     const std::map<std::string, int64_t>& speakerMap);

// The shares in display order: the user first, then larger shares first,
// equal shares in ascending byte order of the ids.
std::vector<SpeakerRatio> calculateRatios(const std::map<std::string, int64_t>& wordCounts,
                                          std::string_view youSpeakerID, int64_t totalWords,
                                          const std::map<std::string, int64_t>& speakerMap);
// The user's percentage, 0 when the user is not among the shares.
int64_t getYouPercentage(const std::vector<SpeakerRatio>& ratios);
std::string_view getTalkRatioFeedback(int64_t percentage);

// The pulsing dot and the status text.
void StatusIndicator(html::Writer& w, std::string_view status, std::string_view text);

}  // namespace quendra::pages::fragments
