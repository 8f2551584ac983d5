#pragma once
// The calls dashboard: header with the count, one card per call, a refresh
// every 5 s while a call is being processed, and the delete dialog; or, when
// the calls could not be fetched, its frame with a notice.

#include <cstdint>
#include <string_view>

#include "html/writer.h"
#include "pages/view_models.h"

namespace quendra::pages {

void CallsDashboard(html::Writer& w, const List<Call>& calls);
// The dashboard's frame when the calls could not be fetched: its header and,
// where the list would be, a notice that says why and a way to try again.
void CallsDashboardUnavailable(html::Writer& w, const CallsUnavailable& why);
void CallCard(html::Writer& w, const Call& call);
// The confirmation dialog and the script behind window.showDeleteModal.
void DeleteModal(html::Writer& w);

void callTypeIcon(html::Writer& w, std::string_view callType);
// A pill for a known outcome; nothing for any other value.
void outcomeBadge(html::Writer& w, std::string_view outcome);
void confidenceScoreBadge(html::Writer& w, int64_t score, std::string_view label);

// True when any call is "processing" or "pending".
bool hasProcessingCalls(const List<Call>& calls);
std::string_view confidenceBadgeClasses(std::string_view label);

}  // namespace quendra::pages
