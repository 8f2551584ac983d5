/*
 * Writes the live insights fragments of the copilot page. InsightsPanelWithSpeakerState stacks, in
 * this order: an optional speaker-selection banner, an optional alert, the next-step cards, a
 * flexible spacer, the checklist, and a placeholder when there is nothing at all. InsightsPanel is
 * the same panel with the banner never shown. The pin, unpin, dismiss and checklist buttons carry
 * htmx hx-ws-send and a JSON hx-vals, so a click sends an action with the prompt id or checklist
 * index over the copilot socket. getPromptColors maps a next step's priority to its four class
 * strings.
 */
#include "pages/fragments/insights.h"

#include "pages/icons.h"

namespace quendra::pages::fragments {
namespace {

// These paths are used only by the fragments in this file, alongside shared ones from
// pages/icons.h such as kLightBulb and kPerson.
constexpr html::Lit kWarningTriangle{
    "M12 9v2m0 4h.01m-6.938 4h13.856c1.54 0 2.502-1.667 1.732-3L13.732 4c-.77-1.333-2.694-1.333-"
    "3.464 0L3.34 16c-.77 1.333.192 3 1.732 3z"};
constexpr html::Lit kCheckCircle{"M9 12l2 2 4-4m6 2a9 9 0 11-18 0 9 9 0 0118 0z"};
constexpr html::Lit kExclamationCircle{"M12 8v4m0 4h.01M21 12a9 9 0 11-18 0 9 9 0 0118 0z"};
constexpr html::Lit kInfoCircle{"M13 16h-1v-4h-1m1-4h.01M21 12a9 9 0 11-18 0 9 9 0 0118 0z"};
constexpr html::Lit kPin{"M16 12V4h1V2H7v2h1v8l-2 2v2h5.2v6h1.6v-6H18v-2l-2-2z"};
constexpr html::Lit kCross{"M6 18L18 6M6 6l12 12"};

// Buttons that send an action over the copilot socket.
void PromptButton(html::Writer& w, html::Lit classes, html::Lit title, html::Lit action,
                  int64_t id) {
  // Only the opening tag is written; each caller adds its icon and the closing </button>. The JSON
  // quotes are written as &#34; because the value sits inside a double-quoted attribute. For
  // example, action "pin-prompt" with id 7 decodes to {"action":"pin-prompt","prompt-id":7}, with
  // the id a bare number from html::Int.
  w << "<button class=\"" << classes << "\" title=\"" << title
    << "\" hx-ws-send hx-vals=\"{&#34;action&#34;:&#34;" << action
    << "&#34;,&#34;prompt-id&#34;:" << html::Int(id) << "}\">";
}

}  // namespace

// Only "high" and "low" are matched; any other priority, "medium" and the empty one included, gets
// the cyan set.
PromptColors getPromptColors(std::string_view priority) {
  if (priority == "high") {
    return {"bg-rose-500/10 border-rose-500/30", "bg-rose-500/20 border border-rose-500/30",
            "text-rose-400", "text-rose-300"};
  }
  if (priority == "low") {
    return {"bg-surface-700/50 border-surface-600", "bg-surface-700 border border-surface-600",
            "text-surface-400", "text-surface-400"};
  }
  return {"bg-cyan-500/10 border-cyan-500/30", "bg-cyan-500/20 border border-cyan-500/30",
          "text-cyan-400", "text-cyan-300"};
}

void InsightAlert(html::Writer& w, const stream::InsightAlert& alert) {
  if (!w.Enter()) return;
  const std::string_view severity = alert.severity;
  // The box and the icon are chosen separately. "error" gives a red box with the exclamation
  // circle, an unknown value such as "info" gives an amber box with the same circle, and "" gives
  // an amber box with the triangle.
  std::string_view box = "bg-amber-500/10 border-amber-500/30";
  std::string_view colour = "text-amber-400";
  if (severity == "success") {
    box = "bg-primary-500/10 border-primary-500/30";
    colour = "text-primary-400";
  } else if (severity == "error") {
    box = "bg-red-500/10 border-red-500/30";
    colour = "text-red-400";
  }
  // The icon has a rule of its own: the triangle only for a warning or no
  // severity at all.
  html::Lit icon = kExclamationCircle;
  if (severity == "success") {
    icon = kCheckCircle;
  } else if (severity == "warning" || severity.empty()) {
    icon = kWarningTriangle;
  }
  w << "<div class=\""
    << html::Classes{"rounded-xl border p-4 flex items-start gap-3 flex-shrink-0", box}
    << "\"><div class=\"w-8 h-8 rounded-full bg-surface-800 border border-surface-700 flex "
       "items-center justify-center flex-shrink-0\">";
  icons::Outline(w, html::Classes{"w-4 h-4", colour}, icon);
  w << "</div><p class=\"text-sm text-surface-100\">" << html::Text(alert.message) << "</p></div>";
}

void InsightNextStepCard(html::Writer& w, const stream::NextStepEntry& entry) {
  if (!w.Enter()) return;
  const PromptColors c = getPromptColors(entry.priority);
  // A pinned card gets a thicker border and a ring; both forms keep animate-slide-in and take
  // their colours from the priority.
  w << "<div class=\""
    << html::Classes{entry.pinned
                         ? std::string_view(
                               "border-2 rounded-xl ring-1 ring-cyan-500/20 animate-slide-in")
                         : std::string_view("border rounded-xl animate-slide-in"),
                     c.card}
    << "\"><div class=\"p-4\"><div class=\"flex items-start gap-3\"><div class=\""
    << html::Classes{"w-8 h-8 rounded-full flex items-center justify-center flex-shrink-0",
                     c.icon_bubble}
    << "\">";
  icons::Outline(w, html::Classes{"w-4 h-4", c.icon}, kInfoCircle);
  // A card with no step writes nothing between the quotes, so it shows Ask: followed by an empty
  // pair of quotes.
  w << "</div><div class=\"flex-1 min-w-0\"><p class=\"text-sm text-surface-100\"><span class=\""
    << html::Classes{"font-medium", c.label} << "\">Ask: </span> <span>\""
    << html::Text(entry.step ? std::string_view(entry.step->action) : std::string_view())
    << "\"</span></p></div><div class=\"flex items-center gap-1 flex-shrink-0\">";
  // A pinned card shows the Pinned tag and an Unpin button with a filled pin; an unpinned one
  // shows a Pin button with the outline pin instead. Each state thus offers the opposite action,
  // and Dismiss follows in both cases.
  if (entry.pinned) {
    w << "<span class=\"text-xs text-cyan-400 font-medium px-1.5 py-0.5 bg-cyan-500/10 "
         "rounded\">Pinned</span>";
    PromptButton(w, "p-1 rounded hover:bg-cyan-500/20 transition-colors text-cyan-400", "Unpin",
                 "unpin-prompt", entry.id);
    w << "<svg class=\"w-4 h-4\" fill=\"currentColor\" viewBox=\"0 0 24 24\" "
         "aria-hidden=\"true\"><path d=\""
      << kPin << "\"></path></svg></button>";
  } else {
    PromptButton(w,
                 "p-1 rounded hover:bg-cyan-500/20 transition-colors text-surface-500 "
                 "hover:text-cyan-400",
                 "Pin this prompt", "pin-prompt", entry.id);
    icons::Outline(w, "w-4 h-4", kPin);
    w << "</button>";
  }
  PromptButton(w,
               "p-1 rounded hover:bg-red-500/20 transition-colors text-surface-400 "
               "hover:text-red-400",
               "Dismiss", "delete-prompt", entry.id);
  icons::Outline(w, "w-4 h-4", kCross);
  w << "</button></div></div></div></div>";
}

void InsightChecklist(html::Writer& w, const std::vector<stream::InsightChecklistItem>& items) {
  if (!w.Enter()) return;
  w << "<div class=\"bg-surface-800/80 rounded-xl flex-shrink-0\"><div class=\"p-5\"><h3 "
       "class=\"text-base font-semibold text-surface-100 mb-4\">Goal Progress</h3><ul "
       "class=\"space-y-3\">";
  // The index sent is the item's position in this vector, so a toggle refers to the checklist in
  // the order it was rendered.
  for (std::size_t i = 0; i < items.size(); ++i) {
    const stream::InsightChecklistItem& item = items[i];
    w << "<li class=\"flex items-center gap-3\"><button class=\"";
    if (item.checked) {
      w << "flex-shrink-0 w-7 h-7 rounded-md bg-primary-500 flex items-center justify-center "
           "transition-all duration-200 focus:outline-none";
    } else {
      w << "flex-shrink-0 w-7 h-7 rounded-md border-2 border-surface-600 bg-surface-800 flex "
           "items-center justify-center transition-all duration-200 focus:outline-none "
           "hover:border-surface-500";
    }
    w << "\" hx-ws-send hx-vals=\"{&#34;action&#34;:&#34;toggle-checklist&#34;,&#34;index&#34;:"
      << html::Int(static_cast<int64_t>(i)) << "}\">";
    // Only a checked box gets the tick, drawn with a stroke width of "3"; an unchecked box stays
    // an empty bordered square.
    if (item.checked) icons::Outline(w, "w-4 h-4 text-white", "M5 13l4 4L19 7", "3");
    w << "</button> <span class=\"";
    if (item.checked) {
      w << "text-sm text-surface-100 font-medium";
    } else {
      w << "text-sm text-surface-300";
    }
    w << "\">" << html::Text(item.item) << "</span></li>";
  }
  w << "</ul></div></div>";
}

void InsightsPlaceholder(html::Writer& w) {
  if (!w.Enter()) return;
  w << "<div class=\"flex items-center justify-center flex-1 text-surface-500\"><div "
       "class=\"text-center\">";
  icons::Outline(w, "w-10 h-10 mx-auto mb-2 opacity-50", icons::kLightBulb, "1.5");
  w << "<p class=\"text-xs\">Insights will appear as the conversation progresses...</p></div>"
       "</div>";
}

void SpeakerSelectionBanner(html::Writer& w) {
  if (!w.Enter()) return;
  w << "<div class=\"mb-3 flex-shrink-0 rounded-lg border border-amber-500/30 bg-amber-500/10 px-3 "
       "py-2 flex items-center gap-2\">";
  icons::Outline(w, "w-4 h-4 text-amber-400 flex-shrink-0", icons::kPerson);
  w << "<p class=\"text-xs text-amber-200\"><span class=\"font-medium\">Tap your name</span> in "
       "the transcript for personalized coaching</p></div>";
}

void InsightsPanelWithSpeakerState(html::Writer& w, const stream::InsightAlert* alert,
                                   const std::vector<stream::NextStepEntry>& nextSteps,
                                   const std::vector<std::string>& keyPoints,
                                   const std::vector<stream::InsightChecklistItem>& checklist,
                                   bool speakerSelected, bool hasTranscripts) {
  if (!w.Enter()) return;
  w << "<div class=\"h-full flex flex-col\">";
  // The banner shows only when there is a transcript and no speaker has been chosen yet.
  if (!speakerSelected && hasTranscripts) SpeakerSelectionBanner(w);
  if (alert != nullptr) {
    w << "<div class=\"mb-4 flex-shrink-0\">";
    InsightAlert(w, *alert);
    w << "</div>";
  }
  if (!nextSteps.empty()) {
    w << "<div class=\"space-y-3 mb-4 flex-shrink-0\">";
    for (const stream::NextStepEntry& entry : nextSteps) InsightNextStepCard(w, entry);
    w << "</div>";
  }
  // The spacer takes the remaining height, pushing the checklist to the bottom of the panel below
  // the alert and the cards.
  w << "<div class=\"flex-1\"></div>";
  if (!checklist.empty()) InsightChecklist(w, checklist);
  // The placeholder is written after the checklist, and only when the alert, next steps, key
  // points and checklist are all absent or empty.
  if (alert == nullptr && nextSteps.empty() && keyPoints.empty() && checklist.empty()) {
    InsightsPlaceholder(w);
  }
  w << "</div>";
}

void InsightsPanel(html::Writer& w, const stream::InsightAlert* alert,
                   const std::vector<stream::NextStepEntry>& nextSteps,
                   const std::vector<std::string>& keyPoints,
                   const std::vector<stream::InsightChecklistItem>& checklist) {
  // Passing speakerSelected true and hasTranscripts false means the speaker banner is never
  // written through this entry point.
  InsightsPanelWithSpeakerState(w, alert, nextSteps, keyPoints, checklist, true, false);
}

}  // namespace quendra::pages::fragments
