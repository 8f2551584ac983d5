/*
 * Writes the calls dashboard as HTML into an html::Writer. CallsDashboard writes the sticky header
 * with the list's total count, then the list container, then one CallCard per call, then the
 * delete dialog with its scripts and a script for polled content. The container carries htmx
 * polling attributes only while some call is processing or pending. CallsDashboardUnavailable
 * reuses the header without a count and puts a notice for the specific reason where the list would
 * be. The badge and icon helpers map the backend's lower-case strings for call type, outcome and
 * confidence label to fixed class sets, with a neutral or empty result for unknown values.
 */
#include "pages/dashboard.h"

#include "pages/format.h"
#include "pages/icons.h"
#include "pages/page_scripts.h"
#include "pages/path_segment.h"

namespace quendra::pages {
namespace {

// Both "processing" and "pending" count as in progress; any other status, the empty one included,
// does not.
bool IsProcessing(const Call& call) {
  return call.processing_status == "processing" || call.processing_status == "pending";
}

// The sticky header under the navigation bar; the count line only when there
// is a count.
void DashboardHeader(html::Writer& w, const int64_t* count) {
  w << "<div class=\"bg-surface-950/95 border-b border-surface-800/50 backdrop-blur-md sticky "
       "top-[65px] z-40\"><div class=\"container mx-auto px-6 py-5 max-w-4xl flex items-center "
       "justify-between gap-4\"><div><h1 class=\"text-2xl font-bold tracking-tight "
       "text-surface-100\">Past Calls</h1>";
  // A null count leaves out the whole line, so the unavailable page shows no number. A count of 1
  // reads "1 call"; any other count gets the "s" from pluralize ("0 calls", "12 calls").
  if (count) {
    w << "<p id=\"calls-count\" class=\"text-surface-400\">" << html::Int(*count) << " call"
      << html::Text(pluralize(*count)) << "</p>";
  }
  w << "</div><a href=\"/copilot\" class=\"btn btn-primary gap-2 rounded-xl\">";
  icons::PhoneSolid(w, "w-4 h-4");
  w << " New Call</a></div></div>";
}

}  // namespace

bool hasProcessingCalls(const List<Call>& calls) {
  // found is overwritten for each visited call, and the callback returns false at the first
  // processing one. This is the same go-on flag CallsDashboard passes as w.ok(). The result is
  // whether the last visited call was processing.
  bool found = false;
  calls.ForEach([&](const Call& c) {
    found = IsProcessing(c);
    return !found;
  });
  return found;
}

// Only the four exact lower-case labels get a colour; anything else, such as "Hot" or "", gets the
// neutral surface classes.
std::string_view confidenceBadgeClasses(std::string_view label) {
  if (label == "hot") return "bg-green-500/15 border-green-500/30 text-green-300";
  if (label == "warm") return "bg-amber-500/15 border-amber-500/30 text-amber-300";
  if (label == "cool") return "bg-orange-500/15 border-orange-500/30 text-orange-300";
  if (label == "cold") return "bg-red-500/15 border-red-500/30 text-red-300";
  return "bg-surface-700/50 border-surface-600/50 text-surface-400";
}

void callTypeIcon(html::Writer& w, std::string_view callType) {
  if (!w.Enter()) return;
  // Phone is the default, so an unknown or empty call type still gets an icon; only three exact
  // values swap the path.
  html::Lit path = icons::kPhone;
  if (callType == "discovery") {
    path = icons::kMagnifier;
  } else if (callType == "demo") {
    path = icons::kMonitor;
  } else if (callType == "pricing") {
    path = icons::kDollarCircle;
  }
  icons::Outline(w, "w-6 h-6 text-primary-400", path);
}

void outcomeBadge(html::Writer& w, std::string_view outcome) {
  if (!w.Enter()) return;
  html::Lit text = "";
  std::string_view colours;
  if (outcome == "next_step") {
    text = "Next Step";
    colours = "bg-primary-500/15 text-primary-300 border border-primary-500/20";
  } else if (outcome == "won") {
    text = "Won";
    colours = "bg-green-500/15 text-green-300 border border-green-500/20";
  } else if (outcome == "lost") {
    text = "Lost";
    colours = "bg-red-500/15 text-red-300 border border-red-500/20";
  } else if (outcome == "no_fit") {
    text = "No Fit";
    colours = "bg-amber-500/15 text-amber-300 border border-amber-500/20";
  } else if (outcome == "follow_up") {
    text = "Follow Up";
    colours = "bg-blue-500/15 text-blue-300 border border-blue-500/20";
  } else {
    return;
  }
  // Both text and colours are fixed literals chosen above, and the colours are combined with the
  // base pill classes by html::Classes.
  w << "<span class=\""
    << html::Classes{"inline-flex items-center px-2.5 py-1 text-xs font-semibold rounded-full",
                     colours}
    << "\">" << text << "</span>";
}

void confidenceScoreBadge(html::Writer& w, int64_t score, std::string_view label) {
  if (!w.Enter()) return;
  // The label is written twice, in the tooltip and under the number, both through html::Text. Its
  // colours come from confidenceBadgeClasses, so a score of 85 with the label "Hot" is drawn in
  // the neutral colours.
  w << "<div class=\""
    << html::Classes{"flex flex-col items-center justify-center w-12 h-12 rounded-xl border "
                     "font-bold text-sm transition-all",
                     confidenceBadgeClasses(label)}
    << "\" title=\"Deal confidence: " << html::Int(score) << "/100 (" << html::Text(label)
    << ")\"><span class=\"text-lg font-extrabold leading-none\">" << html::Int(score)
    << "</span> <span class=\"text-[9px] uppercase tracking-wider leading-none mt-0.5 "
       "opacity-80\">"
    << html::Text(label) << "</span></div>";
}

void CallCard(html::Writer& w, const Call& call) {
  if (!w.Enter()) return;
  // A processing or pending call shows a Processing pill instead of its outcome pill and gets a
  // spinner on its icon tile. Only the "processing" status also adds the Generating summary note
  // below.
  const bool processing = IsProcessing(call);
  const std::string_view title = getCallTitle(call);
  std::string href = "/calls/";
  // The id goes through PathSegment before it is joined to "/calls/", and the whole href then goes
  // through html::URL. The element id and the data attribute use html::Text instead.
  href += PathSegment(call.id);
  w << "<a id=\"call-card-" << html::Text(call.id) << "\" href=\"" << html::URL(href)
    << "\" class=\"group block relative rounded-2xl border border-surface-800 bg-surface-900/60 "
       "px-4 py-3.5 transition-all duration-200 hover:border-surface-700 hover:bg-surface-900 "
       "hover:shadow-lg hover:shadow-black/20\"><div class=\"flex items-center gap-4\">"
       "<div class=\"relative w-14 h-14 rounded-xl bg-surface-800/80 border border-surface-700/60 "
       "flex items-center justify-center shrink-0\">";
  callTypeIcon(w, call.call_type);
  if (processing) {
    w << "<span class=\"absolute -bottom-1 -right-1 w-5 h-5 rounded-full bg-surface-900 border "
         "border-surface-700 flex items-center justify-center\">";
    icons::Spinner(w, "w-3 h-3");
    w << "</span>";
  }
  w << "</div><div class=\"flex-1 min-w-0\"><div class=\"flex items-center gap-2 min-w-0\">"
       "<h3 class=\"font-semibold text-surface-100 truncate\">"
    << html::Text(title) << "</h3>";
  if (processing) {
    w << "<span class=\"inline-flex items-center gap-1.5 px-2.5 py-1 text-xs font-semibold "
         "rounded-full bg-primary-500/15 text-primary-300 border border-primary-500/20 shrink-0\">"
         "<span class=\"w-1.5 h-1.5 rounded-full bg-primary-400 animate-pulse\"></span>Processing"
         "</span>";
  } else {
    outcomeBadge(w, call.outcome_tag);
  }
  w << "</div><p class=\"text-sm text-surface-400 mt-0.5\">"
    << html::Text(formatRelativeTime(call.started_at, Time::FromSystemClock(w.Now()))) << " ";
  if (call.processing_status == "processing") {
    w << "<span class=\"text-primary-400\">· Generating summary...</span>";
  }
  w << "</p></div>";
  // A missing score and a score of 0 both hide the badge; only a score of 1 or more shows it.
  if (call.confidence_score.has_value() && *call.confidence_score > 0) {
    w << "<div class=\"flex flex-col items-center shrink-0\">";
    confidenceScoreBadge(w, *call.confidence_score, call.confidence_label);
    w << "</div>";
  }
  // The delete button sits inside the card's link, so its click handler cancels the default action
  // and stops propagation; otherwise pressing it would also follow the link to the call. The id
  // and title travel in data attributes and are read back from dataset, not written into the
  // script text.
  w << "<div class=\"flex items-center gap-1 shrink-0\"><button type=\"button\" "
       "title=\"Delete call\" class=\"btn btn-ghost btn-sm btn-square text-surface-500 "
       "hover:text-red-400 hover:bg-red-500/10 opacity-0 group-hover:opacity-100 "
       "focus:opacity-100 transition-opacity\" data-call-id=\""
    << html::Text(call.id) << "\" data-call-title=\"" << html::Text(title)
    << "\" onclick=\"event.preventDefault(); event.stopPropagation(); "
       "window.showDeleteModal(this.dataset.callId, this.dataset.callTitle);\">";
  icons::Outline(w, "w-4 h-4", icons::kTrash);
  w << "</button>";
  icons::Outline(w, "w-5 h-5 text-surface-600 group-hover:text-surface-400 transition-colors",
                 icons::kChevronRight);
  w << "</div></div></a>";
}

void DeleteModal(html::Writer& w) {
  if (!w.Enter()) return;
  // The title span is written empty and the confirm button has no handler in this markup; only
  // their ids tie them to the scripts that follow.
  w << "<dialog id=\"delete-modal\" class=\"modal\"><div class=\"modal-box bg-surface-900 border "
       "border-surface-700 rounded-2xl\"><h3 class=\"text-lg font-bold text-surface-100\">Delete "
       "Call</h3><p class=\"py-4 text-surface-300\">Are you sure you want to delete \"<span "
       "id=\"delete-modal-title\" class=\"font-semibold text-surface-100\"></span>\"? This cannot "
       "be undone.</p><div class=\"modal-action\"><form method=\"dialog\"><button class=\"btn "
       "btn-ghost\">Cancel</button></form><button id=\"delete-modal-confirm\" class=\"btn "
       "btn-error\">Delete</button></div></div><form method=\"dialog\" "
       "class=\"modal-backdrop\"><button>close</button></form></dialog><script>"
    << html::Lit(scripts::kDialogLockScript) << "</script><script>"
    << html::Lit(scripts::kTooltipsScript) << "</script><script>"
    << html::Lit(scripts::kCallsDashboardScript) << "</script>";
}

void CallsDashboard(html::Writer& w, const List<Call>& calls) {
  if (!w.Enter()) return;
  // The count tells the whole list, also when the page shows only its first calls.
  const auto count = static_cast<int64_t>(calls.total());
  DashboardHeader(w, &count);
  w << "<main class=\"container mx-auto px-6 py-6 max-w-4xl\"><div id=\"calls-dashboard\" "
       "class=\"space-y-2.5\"";
  // Polling is added only while a call is in progress. Every 5 s htmx fetches "/", picks
  // #calls-dashboard out of the full page and replaces this element with it. Once no call is
  // processing, the new copy lacks these attributes and the polling ends.
  if (hasProcessingCalls(calls)) {
    w << " hx-get=\"/\" hx-trigger=\"every 5s\" hx-select=\"#calls-dashboard\" "
         "hx-target=\"#calls-dashboard\" hx-swap=\"outerHTML\"";
  }
  w << ">";
  // The callback returns w.ok(), so ForEach is told to go on only while the writer has not failed.
  calls.ForEach([&](const Call& call) {
    CallCard(w, call);
    return w.ok();
  });
  w << "</div></main>";
  // The dialog and its scripts come after the list's closing tags, outside #calls-dashboard, so
  // the 5-second swap replaces only the cards and leaves the dialog in place.
  DeleteModal(w);
  w << "<script>" << html::Lit(scripts::kKeepPolledContentScript) << "</script>";
}

void CallsDashboardUnavailable(html::Writer& w, const CallsUnavailable& why) {
  if (!w.Enter()) return;
  // Neither a count nor the list's id: the page knows no count, and a
  // refresh of a shown list that meets this page must keep the list.
  DashboardHeader(w, nullptr);
  w << "<main class=\"container mx-auto px-6 py-6 max-w-4xl\"><div class=\"rounded-2xl border "
       "border-red-500/30 bg-red-500/5 p-5 flex flex-wrap items-center justify-between gap-4\">"
       "<div role=\"alert\" class=\"flex items-start gap-3 min-w-0\">";
  icons::Outline(w, "w-5 h-5 mt-0.5 text-red-400 shrink-0", icons::kWarningTriangle);
  w << "<div class=\"min-w-0\"><h2 class=\"font-semibold text-surface-100\">Your calls could not "
       "be loaded</h2><p class=\"text-sm text-surface-300 mt-1\">";
  // Each reason writes a fixed sentence; only kErrorStatus adds data, the status printed as a
  // number through html::Int.
  switch (why.reason) {
    case CallsUnavailable::Reason::kUnreachable:
      w << "Sorvane could not reach its service. Check your internet connection and try again.";
      break;
    case CallsUnavailable::Reason::kTimedOut:
      w << "The service took too long to answer. Try again in a moment.";
      break;
    case CallsUnavailable::Reason::kErrorStatus:
      w << "The service answered with an error (status " << html::Int(why.status)
        << "). Try again in a moment.";
      break;
    case CallsUnavailable::Reason::kUnreadable:
      w << "The service sent an answer Sorvane could not read. Try again in a moment.";
      break;
  }
  // The retry button is a plain link to /home, so trying again is a fresh page load rather than an
  // htmx request.
  w << "</p></div></div><a href=\"/home\" class=\"btn btn-primary btn-sm rounded-lg gap-1.5\">";
  icons::Outline(w, "w-4 h-4", icons::kRefresh);
  w << "Try again</a></div></main>";
}

}  // namespace quendra::pages
