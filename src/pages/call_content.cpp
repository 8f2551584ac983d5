/*
 * Renders the body of one call's detail view into an html::Writer: status banners, three metric
 * tiles, an optional confidence card, the summary, key points, action items and the transcript,
 * all inside one element with id call-content. callContentInner is the entry point.
 * CallContentPolls turns the call's status strings into one flag, and that flag picks the banner,
 * the summary placeholder and whether the element re-fetches itself. The helpers share no state
 * beyond the writer passed through them. statusBadge, callOutcomeBadge and copySectionButton are
 * declared in call_detail.h for use outside this file.
 */
#include <string>

#include "pages/call_detail.h"
#include "pages/format.h"
#include "pages/icons.h"
#include "pages/internal.h"
#include "pages/path_segment.h"

namespace quendra::pages {
namespace {

// Opening tag shared by the Summary, Key Points, Action Items and Transcript cards; each caller
// writes the matching closing </div> itself.
constexpr html::Lit kCardOpen =
    "<div class=\"rounded-2xl border border-surface-800 bg-surface-900/60 p-6\">";

void CardHeading(html::Writer& w, html::Lit title) {
  w << "<h2 class=\"text-lg font-semibold text-surface-100\">" << title << "</h2>";
}

// A heading row with a copy button on the right.
void CardHeadingWithCopy(html::Writer& w, html::Lit title, std::string_view target,
                         std::string_view button) {
  // The copy button points at the element id in target, so a caller must also render an element
  // with that id; Summary therefore uses this heading only when summary text exists.
  w << "<div class=\"flex items-center justify-between mb-4\">";
  CardHeading(w, title);
  copySectionButton(w, target, button);
  w << "</div>";
}

// Shown while processing_status is "processing": a spinner, one badge each for the transcription
// and analysis statuses, and a Cancel button that runs cancelProcessing for this call id.
void ProcessingBanner(html::Writer& w, const CallDetail& d) {
  const html::ScriptCall cancel = cancelProcessing(d.id);
  w << "<div class=\"rounded-2xl border border-primary-500/30 bg-primary-500/5 p-4 flex flex-wrap "
       "items-center justify-between gap-3\"><div class=\"flex items-center gap-3\">";
  icons::Spinner(w, "w-5 h-5");
  w << "<span class=\"font-medium text-surface-100\">Processing call...</span></div>"
       "<div class=\"flex flex-wrap items-center gap-2\">";
  statusBadge(w, d.transcription_status, "Transcription");
  statusBadge(w, d.analysis_status, "Analysis");
  // The definition is written before the button whose onclick calls it.
  w.ScriptDefinitions({&cancel.script()});
  w << "<button type=\"button\" class=\"btn btn-sm rounded-lg bg-red-500/10 text-red-300 border "
       "border-red-500/30 hover:bg-red-500/20 hover:border-red-500/40\" onclick=\""
    << cancel << "\">Cancel</button></div></div>";
}

// Shown while the content polls after processing has finished, for example with a transcript, no
// summary and analysis_status "pending"; its button reprocesses the call by hand.
void AnalysingBanner(html::Writer& w, const CallDetail& d) {
  const html::ScriptCall retry = reprocessCall(d.id);
  w << "<div class=\"rounded-2xl border border-primary-500/30 bg-primary-500/5 p-4 flex flex-wrap "
       "items-center justify-between gap-3\"><div class=\"flex items-center gap-3\">";
  icons::Spinner(w, "w-5 h-5");
  w << "<span class=\"font-medium text-surface-100\">Analyzing call...</span></div>";
  w.ScriptDefinitions({&retry.script()});
  w << "<button type=\"button\" title=\"Click if analysis seems stuck\" class=\"btn btn-ghost "
       "btn-sm rounded-lg gap-1.5 text-surface-300 hover:text-surface-100\" onclick=\""
    << retry << "\">";
  icons::Outline(w, "w-4 h-4", icons::kRefresh);
  w << "Retry</button></div>";
}

// The failure text, or nothing when the content shows no failure banner.
html::Lit FailureText(const CallDetail& d, bool* show) {
  // Checks run in order and the first match wins: processing error or failure, then cancellation,
  // then an analysis that failed or was skipped after processing completed. For example
  // "completed" with "skipped" gives "Analysis was skipped", while "completed" with "completed"
  // clears *show and returns an empty text.
  const std::string_view p = d.processing_status;
  const std::string_view a = d.analysis_status;
  *show = true;
  if (p == "error" || p == "failed") return "Processing failed";
  if (p == "cancelled") return "Processing was cancelled";
  if (p == "completed" && a == "failed") return "Analysis failed";
  if (p == "completed" && a == "skipped") return "Analysis was skipped";
  *show = false;
  return "";
}

void FailureBanner(html::Writer& w, const CallDetail& d, html::Lit text) {
  const html::ScriptCall retry = reprocessCall(d.id);
  w << "<div class=\"rounded-2xl border border-amber-500/30 bg-amber-500/5 p-4 flex flex-wrap "
       "items-center justify-between gap-3\"><div class=\"flex items-center gap-3\">";
  icons::Outline(w, "w-5 h-5 text-amber-400 shrink-0", icons::kWarningTriangle);
  w << "<span class=\"font-medium text-surface-100\">" << text << "</span></div>";
  w.ScriptDefinitions({&retry.script()});
  w << "<button type=\"button\" class=\"btn btn-primary btn-sm rounded-lg gap-1.5\" onclick=\""
    << retry << "\">";
  icons::Outline(w, "w-4 h-4", icons::kRefresh);
  w << "Retry Processing</button></div>";
}

// Writes the caption but leaves the tile's div open; Metrics writes the value and the closing
// tags.
void MetricTile(html::Writer& w, html::Lit caption) {
  w << "<div class=\"rounded-2xl border border-surface-800 bg-surface-900/60 p-4\"><p "
       "class=\"text-[11px] font-semibold uppercase tracking-wider text-surface-500 mb-2\">"
    << caption << "</p>";
}

// Outcome, talk ratio and duration in a fixed grid; a missing talk ratio or end time shows an em
// dash. Duration is ended_at minus started_at.
void Metrics(html::Writer& w, const CallDetail& d) {
  w << "<div class=\"grid grid-cols-3 gap-4\">";
  MetricTile(w, "Outcome");
  callOutcomeBadge(w, d.outcome_tag, true);
  w << "</div>";
  MetricTile(w, "Your talk ratio");
  w << "<p class=\"text-2xl font-bold text-surface-100\">";
  if (d.talk_ratio_user.has_value()) {
    w << html::Text(formatPercent(*d.talk_ratio_user));
  } else {
    w << "—";
  }
  w << "</p></div>";
  MetricTile(w, "Duration");
  w << "<p class=\"text-2xl font-bold text-surface-100\">";
  if (d.ended_at.has_value()) {
    w << html::Text(formatDuration(d.ended_at->Sub(d.started_at)));
  } else {
    w << "—";
  }
  // Closes the last tile and then the grid itself.
  w << "</p></div></div>";
}

// With no summary text, polls chooses between a spinner and the final "No summary" message.
void Summary(html::Writer& w, const CallDetail& d, bool polls) {
  w << kCardOpen;
  if (d.summary_text.empty()) {
    w << "<div class=\"mb-4\">";
    CardHeading(w, "Summary");
    w << "</div>";
  } else {
    CardHeadingWithCopy(w, "Summary", "summary-text", "copy-summary-section-btn");
  }
  if (polls && d.summary_text.empty()) {
    w << "<div class=\"flex items-center gap-3 text-surface-400\">";
    icons::Spinner(w, "w-4 h-4");
    w << "<span>Generating summary...</span></div>";
  } else if (!d.summary_text.empty()) {
    // The div is left empty; the escaped summary travels in the data-markdown-content attribute,
    // and the prose-dark styles apply to whatever is placed inside.
    w << "<div id=\"summary-text\" class=\"prose-dark text-[0.9375rem]\" data-markdown-content=\""
      << html::Text(d.summary_text) << "\"></div>";
  } else {
    w << "<p class=\"text-surface-500\">No summary available for this call.</p>";
  }
  w << "</div>";
}

void KeyPoints(html::Writer& w, const List<std::string>& points) {
  w << kCardOpen;
  CardHeadingWithCopy(w, "Key Points", "key-points-list", "copy-keypoints-btn");
  w << "<ul id=\"key-points-list\" class=\"space-y-2.5\">";
  // The callback returns w.ok(), tying whether ForEach goes on to the writer's state.
  points.ForEach([&](const std::string& p) {
    w << "<li class=\"flex items-start gap-3\">";
    icons::Outline(w, "w-5 h-5 text-green-400 shrink-0 mt-0.5", icons::kCheck);
    w << "<span class=\"text-surface-300 leading-relaxed\">" << html::Text(p) << "</span></li>";
    return w.ok();
  });
  w << "</ul></div>";
}

void ActionItems(html::Writer& w, const List<ActionItem>& items) {
  w << kCardOpen;
  CardHeadingWithCopy(w, "Action Items", "action-items-list", "copy-actions-btn");
  w << "<ul id=\"action-items-list\" class=\"space-y-2.5\">";
  items.ForEach([&](const ActionItem& item) {
    w << "<li class=\"flex items-start gap-3 text-surface-300 leading-relaxed\">";
    icons::Outline(w, "w-5 h-5 text-primary-400 shrink-0 mt-0.5", icons::kClipboardCheck);
    w << "<span>" << html::Text(item.description) << " ";
    // The owner, in parentheses, appears only when it is non-empty.
    if (!item.owner.empty()) {
      w << "<span class=\"text-surface-500\">(" << html::Text(item.owner) << ")</span>";
    }
    w << "</span></li>";
    return w.ok();
  });
  w << "</ul></div>";
}

// Only the exact label "you" is styled as the user; any other label, including an empty one,
// renders as "Other". The id is built from start_ms, and the formatted time appears both in
// data-time and as visible text.
void Segment(html::Writer& w, const TranscriptSegment& s) {
  const bool you = s.speaker_label == "you";
  const std::string time = formatTimestamp(s.start_ms);
  w << "<div id=\"segment-" << html::Int(s.start_ms)
    << "\" data-transcript-segment=\"true\" class=\"";
  if (you) {
    w << "rounded-xl p-4 bg-primary-500/10 border border-primary-500/30\"><div class=\"flex "
         "items-center gap-2 mb-2\"><span class=\"w-2 h-2 rounded-full bg-primary-400\"></span>"
         "<span data-speaker=\"You\" class=\"text-sm font-semibold text-primary-300\">You</span>";
  } else {
    w << "rounded-xl p-4 bg-accent-500/10 border border-accent-500/30\"><div class=\"flex "
         "items-center gap-2 mb-2\"><span class=\"w-2 h-2 rounded-full bg-accent-400\"></span>"
         "<span data-speaker=\"Other\" class=\"text-sm font-semibold text-accent-300\">Other</span>";
  }
  // text_clean is preferred; text_raw is used only when text_clean is empty.
  w << "<span data-time=\"" << html::Text(time)
    << "\" class=\"ml-auto text-xs text-surface-500 tabular-nums\">" << html::Text(time)
    << "</span></div><p data-text class=\"text-surface-200 leading-relaxed\">"
    << html::Text(s.text_clean.empty() ? s.text_raw : s.text_clean) << "</p></div>";
}

// With no segments, a placeholder appears only while processing_status is "processing"; otherwise
// nothing at all is written.
void Transcript(html::Writer& w, const CallDetail& d) {
  if (!d.transcript_segments.empty()) {
    w << kCardOpen;
    CardHeadingWithCopy(w, "Transcript", "transcript-content", "copy-transcript-btn");
    w << "<div id=\"transcript-content\" class=\"space-y-5 transcript-content\">";
    d.transcript_segments.ForEach([&](const TranscriptSegment& s) {
      Segment(w, s);
      return w.ok();
    });
    w << "</div></div>";
  } else if (d.processing_status == "processing") {
    w << kCardOpen << "<div class=\"mb-4\">";
    CardHeading(w, "Transcript");
    w << "</div><div class=\"flex items-center gap-3 text-surface-400\">";
    icons::Spinner(w, "w-4 h-4");
    w << "<span>Processing transcript...</span></div></div>";
  }
}

}  // namespace

// Either status being "processing" is enough. Otherwise it polls when a transcript exists, no
// summary does, and analysis_status is none of completed, failed or skipped. For example segments,
// an empty summary and "pending" give true; the same with "failed" gives false.
bool CallContentPolls(const CallDetail& d) {
  if (d.processing_status == "processing" || d.analysis_status == "processing") return true;
  const std::string_view a = d.analysis_status;
  return !d.transcript_segments.empty() && d.summary_text.empty() && a != "completed" &&
         a != "failed" && a != "skipped";
}

void callContentInner(html::Writer& w, const CallDetail& d) {
  // Returns without writing when w.Enter() fails.
  if (!w.Enter()) return;
  const bool polls = CallContentPolls(d);
  w << "<div id=\"call-content\" class=\"space-y-6\"";
  // While polling, the element re-requests /calls/<id> every three seconds, picks #call-content
  // from the response and replaces itself whole, so a response rendered without polling attributes
  // ends the cycle.
  if (polls) {
    std::string path = "/calls/";
    path += PathSegment(d.id);
    w << " hx-get=\"" << html::Text(path)
      << "\" hx-trigger=\"every 3s\" hx-select=\"#call-content\" hx-target=\"#call-content\" "
         "hx-swap=\"outerHTML\"";
  }
  w << ">";
  // At most one progress banner is shown, and the processing banner takes precedence.
  if (d.processing_status == "processing") {
    ProcessingBanner(w, d);
  } else if (polls) {
    AnalysingBanner(w, d);
  }
  // The failure banner is considered only when not polling, so it never appears beside a progress
  // banner.
  if (!polls) {
    bool show = false;
    const html::Lit text = FailureText(d, &show);
    if (show) FailureBanner(w, d, text);
  }
  Metrics(w, d);
  if (d.confidence_data.has_value()) dealConfidenceCard(w, *d.confidence_data);
  Summary(w, d, polls);
  // Needs the analysis, its summary and a non-empty list; any missing level skips the card.
  if (d.analysis.has_value() && d.analysis->summary.has_value() &&
      !d.analysis->summary->key_points.empty()) {
    KeyPoints(w, d.analysis->summary->key_points);
  }
  if (d.analysis.has_value() && !d.analysis->action_items.empty()) {
    ActionItems(w, d.analysis->action_items);
  }
  Transcript(w, d);
  w << "</div>";
}

// processing, completed, failed and skipped each get their own colours, and any other value,
// including an empty one, falls back to grey. The text is label, a colon and the raw status, e.g.
// "Analysis: failed".
void statusBadge(html::Writer& w, std::string_view status, std::string_view label) {
  if (!w.Enter()) return;
  std::string_view colours = "bg-surface-700 text-surface-400";
  if (status == "processing") {
    colours = "bg-primary-500/20 text-primary-300";
  } else if (status == "completed") {
    colours = "bg-green-500/20 text-green-300";
  } else if (status == "failed") {
    colours = "bg-red-500/20 text-red-300";
  } else if (status == "skipped") {
    colours = "bg-yellow-500/20 text-yellow-300";
  }
  w << "<span class=\"" << html::Classes{"px-2 py-0.5 rounded text-xs font-medium", colours}
    << "\">" << html::Text(label) << ": " << html::Text(status) << "</span>";
}

// Known outcome tags get a label and colour; any other tag shows "Unknown" in grey. large changes
// only padding and text size.
void callOutcomeBadge(html::Writer& w, std::string_view outcome, bool large) {
  if (!w.Enter()) return;
  html::Lit label = "Unknown";
  std::string_view colours = "bg-surface-700 text-surface-500";
  if (outcome == "next_step") {
    label = "Next step";
    colours = "bg-primary-500/20 text-primary-300";
  } else if (outcome == "won") {
    label = "Won";
    colours = "bg-green-500/20 text-green-300";
  } else if (outcome == "lost") {
    label = "Lost";
    colours = "bg-red-500/20 text-red-300";
  } else if (outcome == "no_fit") {
    label = "No fit";
    colours = "bg-surface-700 text-surface-400";
  } else if (outcome == "follow_up") {
    label = "Follow up";
    colours = "bg-yellow-500/20 text-yellow-300";
  }
  w << "<span class=\""
    << html::Classes{"inline-block rounded-md font-medium", colours,
                     large ? std::string_view("px-3 py-1.5 text-sm")
                           : std::string_view("px-2 py-1 text-xs")}
    << "\">" << label << "</span>";
}

// Builds copySection('<targetID>', '<buttonID>') as the click expression and escapes it for the
// attribute; the button also takes buttonID as its own id, so each pair must be unique on the
// page.
void copySectionButton(html::Writer& w, std::string_view targetID, std::string_view buttonID) {
  if (!w.Enter()) return;
  std::string click = "copySection('";
  click += targetID;
  click += "', '";
  click += buttonID;
  click += "')";
  w << "<button type=\"button\" id=\"" << html::Text(buttonID)
    << "\" title=\"Copy to clipboard\" class=\"btn btn-ghost btn-xs btn-square text-surface-400 "
       "hover:text-surface-100\" onclick=\""
    << html::Text(click) << "\">";
  icons::Outline(w, "w-4 h-4", icons::kCopy);
  w << "</button>";
}

}  // namespace quendra::pages
