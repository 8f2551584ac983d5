#pragma once
// Components and rules used only inside src/pages (declared here for the
// tests).

#include <string_view>

#include "html/writer.h"
#include "pages/view_models.h"

namespace quendra::pages {

// The call content: banners, metrics, deal confidence, summary, key points,
// action items and transcript.
void callContentInner(html::Writer& w, const CallDetail& detail);
// Whether the content asks for a fresh copy of itself every 3 s.
bool CallContentPolls(const CallDetail& detail);

void dealConfidenceCard(html::Writer& w, const DealConfidenceData& data);
std::string_view confidenceCardBorderClass(std::string_view label);
std::string_view confidenceIconBgClass(std::string_view label);
std::string_view confidenceIconColorClass(std::string_view label);
std::string_view confidenceScoreBlockClass(std::string_view label);
std::string_view confidenceBarGradient(std::string_view label);
std::string_view confidenceRecommendationBgClass(std::string_view label);

}  // namespace quendra::pages
