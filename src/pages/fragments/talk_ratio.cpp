/*
 * Turns per-speaker word counts into the talk-ratio card and draws the status dot. SpeakerRatioBar
 * builds the share list with calculateRatios, takes the user's share from it with
 * getYouPercentage, picks a sentence with getTalkRatioFeedback and writes one bar segment per
 * share in list order. Labels come from FormatSpeakerLabel, so speakers are named as in the
 * transcript.
 */
#include "pages/fragments/talk_ratio.h"

#include <algorithm>
#include <cstdio>

#include "pages/fragments/transcript.h"

namespace quendra::pages::fragments {

std::vector<SpeakerRatio> calculateRatios(const std::map<std::string, int64_t>& wordCounts,
                                          std::string_view youSpeakerID, int64_t totalWords,
                                          const std::map<std::string, int64_t>& speakerMap) {
  // The same five hues in the same order and with the same modulo as the transcript palette, so
  // one index gives the same hue in both places.
  static constexpr std::string_view kPalette[5] = {"accent-400", "amber-400", "rose-400",
                                                   "violet-400", "cyan-400"};
  std::vector<SpeakerRatio> ratios;
  ratios.reserve(wordCounts.size());
  // std::map keeps its keys in ascending byte order.
  for (const auto& [id, count] : wordCounts) {
    // Integer division truncates: three speakers with 1 word each and a total of 3 get 33 each, so
    // the segments add up to 99% and the bar can show a thin unfilled gap.
    SpeakerRatio r;
    r.speaker_id = id;
    // Map keys are unique, so at most one share is marked as the user.
    r.is_you = id == youSpeakerID;
    // The card never asks with a zero total; a direct caller gets 0, not a fault.
    r.percentage = totalWords == 0 ? 0 : count * 100 / totalWords;
    if (r.is_you) {
      r.color_name = "primary-400";
    } else {
      const auto it = speakerMap.find(id);
      // An id missing from speakerMap falls back to index 0, which is accent-400.
      const int64_t index = it == speakerMap.end() ? 0 : it->second;
      // The double modulo keeps negative indexes in range: -1 gives ((-1 % 5) + 5) % 5 = 4, which
      // is cyan-400, and 7 gives 2, which is rose-400.
      r.color_name = kPalette[((index % 5) + 5) % 5];
    }
    r.label = FormatSpeakerLabel(id, r.is_you);
    ratios.push_back(std::move(r));
  }
  // A stable sort is needed so that speakers with equal shares keep the order the map loop added
  // them in.
  std::stable_sort(ratios.begin(), ratios.end(), [](const SpeakerRatio& a, const SpeakerRatio& b) {
    if (a.is_you != b.is_you) return a.is_you;
    return a.percentage > b.percentage;
  });
  return ratios;
}

int64_t getYouPercentage(const std::vector<SpeakerRatio>& ratios) {
  for (const SpeakerRatio& r : ratios) {
    if (r.is_you) return r.percentage;
  }
  return 0;
}

// The bounds are inclusive: 40 still reads as listening well, 50 as balanced, 60 as listen more,
// and 61 or above asks for questions.
std::string_view getTalkRatioFeedback(int64_t percentage) {
  if (percentage <= 40) return "You're listening well. Keep it up.";
  if (percentage <= 50) return "Good balance of talking and listening.";
  if (percentage <= 60) return "Try to listen a bit more.";
  return "Consider asking more questions.";
}

void SpeakerRatioBar(html::Writer& w, const std::map<std::string, int64_t>& wordCounts,
                     std::string_view youSpeakerID, int64_t totalWords,
                     const std::map<std::string, int64_t>& speakerMap) {
  if (!w.Enter()) return;
  if (totalWords == 0) {
    w << "<div class=\"flex items-center justify-center h-full text-xs text-surface-500\">Waiting "
         "for conversation...</div>";
    return;
  }
  const std::vector<SpeakerRatio> ratios =
      calculateRatios(wordCounts, youSpeakerID, totalWords, speakerMap);
  // This is 0 when youSpeakerID has no word count, and that then reads as listening well.
  const int64_t you = getYouPercentage(ratios);
  w << "<div class=\"bg-surface-800/80 border border-surface-700 rounded-xl p-4\"><!-- Header "
       "with title and percentage --><div class=\"flex items-center justify-between mb-3\"><h3 "
       "class=\"text-base font-semibold text-surface-100\">Talk Ratio</h3><span class=\"text-xl "
       "font-bold text-primary-400\">"
    << html::Int(you)
    << "%</span></div><!-- Progress bar --><div class=\"flex h-2 rounded-full overflow-hidden "
       "bg-surface-700 mb-2\">";
  for (const SpeakerRatio& r : ratios) {
    // 40 bytes fit "width: ", any long long and "%". n is the written length, so the view leaves
    // out the terminator.
    char width[40];
    const int n =
        std::snprintf(width, sizeof width, "width: %lld%%", static_cast<long long>(r.percentage));
    w << "<div class=\"bg-" << html::Text(r.color_name)
      << " h-full transition-all duration-500\" style=\""
      << html::Style(std::string_view(width, static_cast<std::size_t>(n))) << "\"></div>";
  }
  w << "</div><!-- Feedback message --><p class=\"text-xs text-surface-500\">"
    << html::Text(getTalkRatioFeedback(you)) << "</p></div>";
}

void StatusIndicator(html::Writer& w, std::string_view status, std::string_view text) {
  if (!w.Enter()) return;
  std::string_view dot = "bg-surface-500";
  if (status == "recording") {
    dot = "bg-primary-400";
  } else if (status == "connecting") {
    dot = "bg-amber-400";
  } else if (status == "error") {
    dot = "bg-red-400";
  }
  // Both spans take the same dot colour; the first one pings behind the second to make the pulse.
  w << "<div class=\"flex items-center gap-2\"><div id=\"status-indicator\" class=\"relative flex "
       "h-2.5 w-2.5\"><span class=\""
    << html::Classes{"animate-ping absolute inline-flex h-full w-full rounded-full opacity-75", dot}
    << "\"></span> <span class=\""
    << html::Classes{"relative inline-flex rounded-full h-2.5 w-2.5", dot}
    << "\"></span></div><span id=\"status-text\" class=\"font-semibold text-sm "
       "text-surface-100\">"
    << html::Text(text) << "</span></div>";
}

}  // namespace quendra::pages::fragments
