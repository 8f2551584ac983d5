/*
 * Renders the deal-confidence card and exposes the mapping from label to colours behind it.
 * ColoursFor picks one of five static rows of class strings by exact label. Each public getter
 * returns one field of that row, so the card and any caller of the getters agree on colours.
 * dealConfidenceCard writes a header with icon and score block, an optional next-step pill, a bar
 * sized by the score, a box for each non-empty signal list and the recommendation when there is
 * one.
 */
#include <cstdio>
#include <string>

#include "html/writer.h"
#include "pages/icons.h"
#include "pages/internal.h"

namespace quendra::pages {
namespace {

// One row of colours per known label; anything else (capitalised forms and
// the empty label included) is neutral. The score never chooses a colour.
struct LabelColours {
  // The views point at string literals, so a row can be constexpr and its fields can be handed out
  // as views without copying.
  std::string_view border, icon_bg, icon_color, score_block, bar, recommendation;
};

// The rows are function-local statics, so the returned reference, and every view the getters take
// from it, stays valid after the call. The cold and neutral rows use a single colour for the bar;
// the other three use gradients.
const LabelColours& ColoursFor(std::string_view label) {
  static constexpr LabelColours kHot{"border-green-500/25",
                                     "bg-green-500/15",
                                     "text-green-400",
                                     "bg-green-500/15 border-green-500/40 text-green-300",
                                     "bg-gradient-to-r from-amber-500 to-green-500",
                                     "bg-green-500/8 border border-green-500/15"};
  static constexpr LabelColours kWarm{"border-amber-500/25",
                                      "bg-amber-500/15",
                                      "text-amber-400",
                                      "bg-amber-500/15 border-amber-500/40 text-amber-300",
                                      "bg-gradient-to-r from-orange-500 to-amber-400",
                                      "bg-amber-500/8 border border-amber-500/15"};
  static constexpr LabelColours kCool{"border-orange-500/25",
                                      "bg-orange-500/15",
                                      "text-orange-400",
                                      "bg-orange-500/15 border-orange-500/40 text-orange-300",
                                      "bg-gradient-to-r from-red-500 to-orange-400",
                                      "bg-orange-500/8 border border-orange-500/15"};
  static constexpr LabelColours kCold{
      "border-red-500/25", "bg-red-500/15",
      "text-red-400",      "bg-red-500/15 border-red-500/40 text-red-300",
      "bg-red-500",        "bg-red-500/8 border border-red-500/15"};
  static constexpr LabelColours kOther{
      "border-surface-700/50", "bg-surface-700/50",
      "text-surface-400",      "bg-surface-700/50 border-surface-600/50 text-surface-400",
      "bg-surface-600",        "bg-surface-800/50 border border-surface-700/50"};
  if (label == "hot") return kHot;
  if (label == "warm") return kWarm;
  if (label == "cool") return kCool;
  if (label == "cold") return kCold;
  return kOther;
}

// box, title_colour, title and dot are fixed literals written as they are; only the signal texts
// come from data and go through html::Text. Callers skip empty lists, so this file never writes an
// empty list box.
void SignalBox(html::Writer& w, html::Lit box, html::Lit title_colour, html::Lit title,
               html::Lit dot, const List<std::string>& signals) {
  w << "<div class=\"rounded-xl p-4 " << box << "\"><h3 class=\"text-sm font-semibold "
    << title_colour << " mb-2\">" << title << "</h3><ul class=\"space-y-1.5\">";
  signals.ForEach([&](const std::string& s) {
    w << "<li class=\"flex items-start gap-2 text-sm text-surface-300\"><span class=\"mt-1.5 "
         "w-1.5 h-1.5 rounded-full "
      << dot << " shrink-0\"></span><span>" << html::Text(s) << "</span></li>";
    // Returning w.ok() lets the iteration go on only while the writer has not failed.
    return w.ok();
  });
  w << "</ul></div>";
}

}  // namespace

std::string_view confidenceCardBorderClass(std::string_view label) {
  return ColoursFor(label).border;
}
std::string_view confidenceIconBgClass(std::string_view label) { return ColoursFor(label).icon_bg; }
std::string_view confidenceIconColorClass(std::string_view label) {
  return ColoursFor(label).icon_color;
}
std::string_view confidenceScoreBlockClass(std::string_view label) {
  return ColoursFor(label).score_block;
}
std::string_view confidenceBarGradient(std::string_view label) { return ColoursFor(label).bar; }
std::string_view confidenceRecommendationBgClass(std::string_view label) {
  return ColoursFor(label).recommendation;
}

void dealConfidenceCard(html::Writer& w, const DealConfidenceData& data) {
  if (!w.Enter()) return;
  // One lookup serves the whole card, so all six colour parts come from the same row. For example,
  // "warm" gives an amber border, icon and score block, an orange-to-amber bar and an amber
  // recommendation box.
  const LabelColours& c = ColoursFor(data.label);
  w << "<div class=\""
    << html::Classes{"bg-surface-900/50 border rounded-2xl p-6 mb-6 shadow-lg", c.border}
    << "\"><div class=\"flex items-start justify-between gap-4 mb-5\"><div class=\"flex "
       "items-center gap-3\"><div class=\""
    << html::Classes{"w-10 h-10 rounded-xl flex items-center justify-center", c.icon_bg} << "\">";
  icons::Outline(w, html::Classes{"w-5 h-5", c.icon_color}, icons::kBarChart);
  w << "</div><h2 class=\"text-lg font-semibold text-surface-100\">Deal Confidence</h2></div>"
       "<div class=\"flex items-center gap-3\">";
  // The pill stands before the score block in the same flex row; when next_step_agreed is false,
  // the score block sits alone at the right.
  if (data.next_step_agreed) {
    w << "<span class=\"inline-flex items-center gap-1.5 px-3 py-1 rounded-full text-xs "
         "font-semibold bg-green-500/15 text-green-300 border border-green-500/25\">";
    icons::Outline(w, "w-3.5 h-3.5", icons::kCheck, "2.5");
    w << "Next step agreed</span>";
  }
  // The score is printed as given, 0 included (unlike the dashboard badge, which hides 0), and the
  // label is printed under it as typed.
  w << "<div class=\""
    << html::Classes{"flex flex-col items-center justify-center w-16 h-16 rounded-2xl border-2 "
                     "font-extrabold",
                     c.score_block}
    << "\"><span class=\"text-2xl leading-none\">" << html::Int(data.score)
    << "</span><span class=\"text-[10px] uppercase tracking-wider mt-1 font-bold "
       "opacity-90\">"
    << html::Text(data.label)
    << "</span></div></div></div><div class=\"mb-5\"><div class=\"flex justify-between "
       "text-[11px] font-medium uppercase tracking-wider text-surface-500 mb-1.5\"><span>Cold"
       "</span><span>Cool</span><span>Warm</span><span>Hot</span></div><div class=\"h-2.5 "
       "bg-surface-800 rounded-full overflow-hidden\"><div class=\""
    << html::Classes{"h-full rounded-full transition-all", c.bar} << "\" style=\"";
  {
    // "width: %d%%" with the score, unclamped: the track clips a wider fill.
    char width[40];
    // The buffer holds "width: " plus at most 20 characters for the number and "%", 28 bytes,
    // which is under 40, so n is the full length. A score of 72 gives "width: 72%" and a score of
    // 130 gives "width: 130%".
    const int n =
        std::snprintf(width, sizeof width, "width: %lld%%", static_cast<long long>(data.score));
    w << html::Style(std::string_view(width, static_cast<std::size_t>(n)));
  }
  // The grid opens even when both signal lists are empty; it is then written with no children.
  w << "\"></div></div></div><div class=\"grid grid-cols-1 md:grid-cols-2 gap-4\">";
  if (!data.buying_signals.empty()) {
    SignalBox(w, "bg-green-500/5 border border-green-500/15", "text-green-300", "Buying signals",
              "bg-green-400", data.buying_signals);
  }
  if (!data.stalling_signals.empty()) {
    SignalBox(w, "bg-amber-500/5 border border-amber-500/15", "text-amber-300", "Watch points",
              "bg-amber-400", data.stalling_signals);
  }
  w << "</div>";
  // An empty recommendation leaves out the whole block, heading included.
  if (!data.recommendation.empty()) {
    w << "<div class=\"mt-4\"><div class=\"" << html::Classes{"rounded-xl p-4", c.recommendation}
      << "\"><p class=\"text-xs font-semibold uppercase tracking-wider text-surface-400 "
         "mb-1\">Recommended next action</p><p class=\"text-sm text-surface-100 "
         "leading-relaxed\">"
      << html::Text(data.recommendation) << "</p></div></div>";
  }
  w << "</div>";
}

}  // namespace quendra::pages
