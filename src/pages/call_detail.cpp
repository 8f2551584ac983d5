/*
 * Renders the full detail page for one call inside the shared layout, and the content-only partial
 * returned to polling requests. Both reach callContentInner, so the first page load and each
 * polled response produce the same call-content markup. It also defines the three button scripts,
 * each a named function that forwards a call id to a window-level handler, and the ScriptCall
 * factories that bind them to an id.
 */
#include "pages/call_detail.h"

#include <string>

#include "pages/format.h"
#include "pages/icons.h"
#include "pages/internal.h"
#include "pages/layout.h"
#include "pages/page_scripts.h"

namespace quendra::pages {
namespace {

// Each pair is a function name and its definition; the definition only forwards the call id to the
// matching window function.
constexpr html::Script kShowDeleteModalDetail(
    "__templ_showDeleteModalDetail_6759",
    "function __templ_showDeleteModalDetail_6759(callID){window.showDeleteModalDetail(callID);\n}");
constexpr html::Script kCancelProcessing(
    "__templ_cancelProcessing_118c",
    "function __templ_cancelProcessing_118c(callID){window.cancelProcessing(callID);\n}");
constexpr html::Script kReprocessCall(
    "__templ_reprocessCall_fe74",
    "function __templ_reprocessCall_fe74(callID){window.reprocessCall(callID);\n}");

// Styles of the rendered summary; colours follow the theme when it defines
// them.
constexpr html::Lit kMarkdownStyles =
    "<style>"
    ".prose-dark h1,.prose-dark h2{font-size:1.125rem;font-weight:600;"
    "color:var(--color-surface-100,#f1f5f9);margin-top:1.25rem;margin-bottom:0.5rem}"
    ".prose-dark h3,.prose-dark h4{font-size:0.95rem;font-weight:600;"
    "color:var(--color-surface-200,#e2e8f0);margin-top:1rem;margin-bottom:0.375rem}"
    ".prose-dark p{color:var(--color-surface-300,#cbd5e1);line-height:1.65;margin-bottom:0.75rem}"
    ".prose-dark strong{color:var(--color-surface-100,#f1f5f9);font-weight:600}"
    ".prose-dark em{font-style:italic}"
    ".prose-dark ul{list-style-type:disc;padding-left:1.25rem;margin-top:0.5rem;"
    "margin-bottom:0.5rem}"
    ".prose-dark ol{list-style-type:decimal;padding-left:1.25rem;margin-top:0.5rem;"
    "margin-bottom:0.5rem}"
    ".prose-dark li{color:var(--color-surface-300,#cbd5e1);margin-bottom:0.375rem;"
    "line-height:1.5}"
    ".prose-dark blockquote{border-left:3px solid rgba(var(--color-primary-500-rgb,99,102,241),"
    "0.5);padding-left:1rem;margin-top:0.75rem;margin-bottom:0.75rem;"
    "color:var(--color-surface-400,#94a3b8);font-style:italic}"
    ".prose-dark code{background:var(--color-surface-800,#1e293b);padding:0.125rem 0.375rem;"
    "border-radius:0.25rem;font-size:0.875rem;color:var(--color-primary-300,#a5b4fc)}"
    "</style>";

// Uses the title when set; otherwise capitalizeFirst of call_type followed by " Call", so
// call_type "demo" gives capitalizeFirst("demo") + " Call".
std::string Heading(const CallDetail& d) {
  if (!d.title.empty()) return d.title;
  return capitalizeFirst(d.call_type) + " Call";
}

// Navbar, back link, heading with the start time, and a Delete button that opens the confirmation
// dialog through showDeleteModalDetail; then the call content, the dialog, the summary styles and
// the page scripts.
void DetailBody(html::Writer& w, const CallDetail& d, std::string_view userName,
                std::string_view userEmail) {
  const html::ScriptCall del = showDeleteModalDetail(d.id);
  w << "<div class=\"min-h-screen bg-surface-950 bg-gradient-mesh\">";
  Navbar(w, userName, userEmail, false, "");
  w << "<main class=\"container mx-auto px-6 py-8 max-w-4xl\"><a href=\"/home\" "
       "class=\"inline-flex items-center gap-1.5 text-sm text-surface-400 hover:text-surface-100 "
       "transition-colors mb-6\">";
  icons::Outline(w, "w-4 h-4", icons::kArrowLeft);
  w << "Back to calls</a><div class=\"flex items-start justify-between gap-4 mb-6\"><div "
       "class=\"min-w-0\"><h1 class=\"text-2xl font-bold tracking-tight text-surface-100 "
       "break-words\">"
    << html::Text(Heading(d)) << "</h1><p class=\"text-sm text-surface-400 mt-1\">"
    << html::Text(formatDateTime(d.started_at)) << "</p></div>";
  // Definition first, then the button that calls it.
  w.ScriptDefinitions({&del.script()});
  w << "<button type=\"button\" class=\"btn btn-outline btn-error btn-sm rounded-lg gap-1.5 "
       "shrink-0\" onclick=\""
    << del << "\">";
  icons::Outline(w, "w-4 h-4", icons::kTrash);
  w << "Delete</button></div>";
  callContentInner(w, d);
  // The dialog's confirm button carries only an id and no handler in this markup; Cancel and the
  // backdrop close the dialog through method=dialog forms.
  w << "</main><dialog id=\"delete-modal-detail\" class=\"modal\"><div class=\"modal-box "
       "bg-surface-900 border border-surface-700 rounded-2xl\"><h3 class=\"text-lg font-bold "
       "text-surface-100\">Delete Call</h3><p class=\"py-4 text-surface-300\">Are you sure you want "
       "to delete this call? This cannot be undone.</p><div class=\"modal-action\"><form "
       "method=\"dialog\"><button class=\"btn btn-ghost\">Cancel</button></form><button "
       "id=\"delete-modal-detail-confirm\" class=\"btn btn-error\">Delete</button></div></div>"
       "<form method=\"dialog\" class=\"modal-backdrop\"><button>close</button></form></dialog>"
       "</div>"
    << kMarkdownStyles << "<script>" << html::Lit(scripts::kKeepPolledContentScript)
    << "</script><script>" << html::Lit(scripts::kDialogLockScript) << "</script><script>"
    << html::Lit(scripts::kTooltipsScript) << "</script><script>"
    << html::Lit(scripts::kCallDetailScript) << "</script>";
}

}  // namespace

// Each factory pairs its fixed script with the given call id to form the click expression.
html::ScriptCall showDeleteModalDetail(std::string_view callID) {
  return html::ScriptCall(kShowDeleteModalDetail, callID);
}
html::ScriptCall cancelProcessing(std::string_view callID) {
  return html::ScriptCall(kCancelProcessing, callID);
}
html::ScriptCall reprocessCall(std::string_view callID) {
  return html::ScriptCall(kReprocessCall, callID);
}

void CallDetailPage(html::Writer& w, const CallDetail& detail, std::string_view userName,
                    std::string_view userEmail) {
  if (!w.Enter()) return;
  // InLayout writes the surrounding document and hands DetailBody the writer for the page body.
  InLayout(w, [&](html::Writer& inner) { DetailBody(inner, detail, userName, userEmail); });
}

void CallContentPartial(html::Writer& w, const CallDetail& detail) {
  // Writes only the call-content element, which a polling request selects by its id.
  if (!w.Enter()) return;
  callContentInner(w, detail);
}

}  // namespace quendra::pages
