#pragma once
// The insight column of the live copilot panel: alert, next-step prompts,
// checklist, the speaker hint and the empty-state placeholder. Re-rendered
// whole on every change and swapped into "#insights-container".

#include <string_view>
#include <vector>

#include "html/writer.h"
#include "stream/realtime_messages.h"

namespace quendra::pages::fragments {

// `alert` may be null.
void InsightsPanelWithSpeakerState(html::Writer& w, const stream::InsightAlert* alert,
                                   const std::vector<stream::NextStepEntry>& nextSteps,
                                   const std::vector<std::string>& keyPoints,
                                   const std::vector<stream::InsightChecklistItem>& checklist,
                                   bool speakerSelected, bool hasTranscripts);
// The column without the speaker hint.
void InsightsPanel(html::Writer& w, const stream::InsightAlert* alert,
                   const std::vector<stream::NextStepEntry>& nextSteps,
                   const std::vector<std::string>& keyPoints,
                   const std::vector<stream::InsightChecklistItem>& checklist);

void InsightAlert(html::Writer& w, const stream::InsightAlert& alert);
// `entry.step` must be set.
void InsightNextStepCard(html::Writer& w, const stream::NextStepEntry& entry);
void InsightChecklist(html::Writer& w, const std::vector<stream::InsightChecklistItem>& items);
void InsightsPlaceholder(html::Writer& w);
void SpeakerSelectionBanner(html::Writer& w);

// Card, icon bubble, icon and "Ask: " label classes of a prompt priority.
struct PromptColors {
  std::string_view card;
  std::string_view icon_bubble;
  std::string_view icon;
  std::string_view label;
};
PromptColors getPromptColors(std::string_view priority);

}  // namespace quendra::pages::fragments
