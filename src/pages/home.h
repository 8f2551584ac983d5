#pragma once
// The home page (dashboard, welcome hero, or the notice that the calls could
// not be loaded) and the out-of-band fragments that keep the dashboard right
// after a deletion.

#include <cstdint>
#include <string_view>

#include "html/writer.h"
#include "pages/view_models.h"

namespace quendra::pages {

void Home(html::Writer& w, std::string_view userName, std::string_view userEmail,
          std::string_view updateVersion, const List<Call>& calls);
// The home page when the calls could not be fetched: the dashboard with a
// notice in place of the list, never the welcome of an account without calls.
void HomeCallsUnavailable(html::Writer& w, std::string_view userName, std::string_view userEmail,
                          std::string_view updateVersion, const CallsUnavailable& unavailable);
void WelcomeHero(html::Writer& w);
void FeatureCard(html::Writer& w, std::string_view icon, std::string_view title,
                 std::string_view description);

// Replaces the dashboard's "calls-count" paragraph.
void CallsCountOOB(html::Writer& w, int64_t count);
// Replaces the "calls-dashboard" list with the welcome hero.
void EmptyStateOOB(html::Writer& w);

}  // namespace quendra::pages
