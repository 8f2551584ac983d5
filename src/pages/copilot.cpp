/*
 * Renders the live call assistant page: a setup panel for choosing a playbook, speaker count and
 * audio inputs, and a live panel with transcript, insights and a talk ratio bar. Both panels are
 * always written; active decides which one starts hidden, and the same flag is exposed as
 * data-active-session on the main element. The markup holds only initial values and placeholders
 * under fixed ids, followed by the page scripts at the end. The live panel carries hx-ws-connect
 * pointing at /api/copilot/ws.
 */
#include "pages/copilot.h"

#include <string>

#include "pages/format.h"
#include "pages/fragments/talk_ratio.h"
#include "pages/icons.h"
#include "pages/layout.h"
#include "pages/page_scripts.h"

namespace quendra::pages {
namespace {

// A visually hidden radio inside a label, so a click anywhere on the card selects it, and the
// card's look follows the radio through group-has-[:checked] classes without any script. The
// radio's data attributes carry the call type, the formatted talk ratio target and the joined
// checklist.
void PlaybookCard(html::Writer& w, const Playbook& p) {
  w << "<label class=\"playbook-option group block cursor-pointer mb-3.5\" data-playbook-id=\""
    << html::Text(p.id)
    << "\"><input type=\"radio\" name=\"playbook\" class=\"sr-only playbook-radio\" value=\""
    << html::Text(p.id) << "\" data-call-type=\"" << html::Text(p.call_type)
    << "\" data-talk-ratio=\"" << html::Text(formatRatio(p.max_talk_ratio))
    << "\" data-checklist=\"" << html::Text(joinItems(p.checklist_items))
    // The card's own colour is what the icon tile's plain border draws in.
    // The radio itself is hidden, so the card shows its keyboard focus.
    << "\"><div class=\"playbook-card flex items-center gap-4 rounded-2xl border "
       "border-surface-800 bg-surface-900/60 p-4 text-surface-700 transition-all duration-200 "
       "hover:border-surface-700 hover:bg-surface-900 group-has-[:checked]:border-primary-500 "
       "group-has-[:checked]:bg-primary-500/10 group-has-[:focus-visible]:outline-2 "
       "group-has-[:focus-visible]:outline-offset-2 group-has-[:focus-visible]:outline-primary-400\">"
       "<div class=\""
    << html::Classes{"w-12 h-12 rounded-xl flex items-center justify-center shrink-0 border "
                     "transition-all duration-200",
                     getPlaybookIconBg(p.call_type)}
    << "\">";
  // Both the tile's background classes and the icon depend on call_type.
  playbookIcon(w, p.call_type);
  w << "</div><div class=\"flex-1 min-w-0\"><div class=\"flex items-center gap-2 min-w-0\"><h3 "
       "class=\"font-semibold text-surface-100 truncate\">"
    << html::Text(p.name) << "</h3>";
  // Template playbooks get a small badge next to the name.
  if (p.is_template) {
    w << "<span class=\"shrink-0 px-1.5 py-0.5 rounded text-[10px] font-semibold uppercase "
         "tracking-wider bg-surface-800 text-surface-400 border border-surface-700\">Template"
         "</span>";
  }
  w << "</div><p class=\"text-sm text-surface-400 mt-0.5\">";
  // A positive max_talk_ratio shows the talk target; zero or a negative value shows the checklist
  // count instead, e.g. three items give "3 checklist items".
  if (p.max_talk_ratio > 0) {
    w << "Target: Talk " << html::Text(formatPercent(p.max_talk_ratio)) << " or less";
  } else {
    w << html::Int(static_cast<int64_t>(p.checklist_items.total())) << " checklist items";
  }
  // Two indicators share the slot: an empty circle until the radio is checked, and a filled check
  // shown only once it is.
  w << "</p></div><div class=\"shrink-0\"><span class=\"block w-5 h-5 rounded-full border-2 "
       "border-surface-600 group-has-[:checked]:hidden\"></span><span class=\"hidden w-5 h-5 "
       "rounded-full bg-primary-500 items-center justify-center text-white "
       "group-has-[:checked]:flex\">";
  icons::Outline(w, "w-3 h-3", icons::kCheck, "3");
  w << "</span></div></div></label>";
}

// Fixed footer with two inputs side by side, the microphone select and the system audio select,
// each with a level meter that starts at zero width and a "-- dB" reading.
void AudioFooter(html::Writer& w, const std::vector<AudioDevice>& devices) {
  w << "<div id=\"audio-footer\" class=\"fixed bottom-0 inset-x-0 z-30 border-t "
       "border-surface-800 bg-surface-900/95 backdrop-blur-md\"><div class=\"container mx-auto "
       "max-w-4xl px-6 py-3 grid grid-cols-2 gap-6\"><div class=\"flex items-center gap-3 "
       "min-w-0\">";
  icons::Outline(w, "w-5 h-5 text-surface-400 shrink-0", icons::kMicrophone);
  w << "<div class=\"flex-1 min-w-0\"><select id=\"mic-select\" class=\"select select-sm w-full "
       "bg-surface-800 border-surface-700 text-surface-200\"><option value=\"\">Default "
       "Microphone</option>";
  // The first option has an empty value and stands for the default microphone; each device follows
  // with its uid as value and its name as label, both escaped.
  for (const AudioDevice& d : devices) {
    w << "<option value=\"" << html::Text(d.uid) << "\">" << html::Text(d.name) << "</option>";
  }
  w << "</select><div class=\"flex items-center gap-2 mt-1.5\"><div class=\"flex-1 h-1.5 "
       "rounded-full bg-surface-800 overflow-hidden\"><div id=\"mic-meter-bar\" class=\"h-full "
       "rounded-full bg-accent-400 transition-all duration-100\" style=\"width: 0%\"></div></div>"
       "<span id=\"mic-level-text\" class=\"text-[11px] text-surface-500 tabular-nums w-14 "
       "text-right\">-- dB</span></div></div></div><div class=\"flex items-center gap-3 "
       "min-w-0\">";
  icons::Outline(w, "w-5 h-5 text-surface-400 shrink-0", icons::kMonitor);
  // System audio is a true/false choice; true is listed first, so it is selected by default.
  w << "<div class=\"flex-1 min-w-0\"><select id=\"system-audio-select\" class=\"select "
       "select-sm w-full bg-surface-800 border-surface-700 text-surface-200\"><option "
       "value=\"true\">System Audio</option><option value=\"false\">None</option></select><div "
       "class=\"flex items-center gap-2 mt-1.5\"><div class=\"flex-1 h-1.5 rounded-full "
       "bg-surface-800 overflow-hidden\"><div id=\"system-meter-bar\" class=\"h-full rounded-full "
       "bg-primary-400 transition-all duration-100\" style=\"width: 0%\"></div></div><span "
       "id=\"system-level-text\" class=\"text-[11px] text-surface-500 tabular-nums w-14 "
       "text-right\">-- dB</span></div></div></div></div></div>";
}

// Just Start button, speaker counter, playbook list, context section and audio footer; the whole
// panel is hidden when active is true.
void SetupPanel(html::Writer& w, bool active, const List<Playbook>& playbooks,
                const std::vector<AudioDevice>& devices) {
  // The audio footer is fixed over the panel's last rows: the scroll padding
  // keeps a control that is scrolled or focused into view above it.
  w << "<div id=\"setup-panel\" class=\""
    << html::Classes{"flex-1 overflow-y-auto scroll-pb-24",
                     active ? std::string_view("hidden") : std::string_view()}
    << "\">";
  w << "<div class=\"container mx-auto max-w-2xl px-6 pt-10 pb-40\"><div class=\"text-center "
       "mb-8\"><h1 class=\"text-3xl font-bold tracking-tight text-surface-100\">Start a Call</h1>"
       "<p class=\"text-surface-400 mt-2\">Choose a playbook or just start — AI will figure it "
       "out</p></div><button id=\"yolo-start-btn\" type=\"button\" class=\"w-full flex "
       "items-center gap-4 rounded-2xl border border-primary-500/40 bg-gradient-to-r "
       "from-primary-500/20 to-accent-500/10 p-5 text-left transition-all duration-200 "
       "hover:border-primary-400 hover:shadow-lg hover:shadow-primary-500/10 cursor-pointer\">"
       "<span class=\"w-12 h-12 rounded-xl bg-primary-500/20 border border-primary-500/30 flex "
       "items-center justify-center shrink-0\">";
  icons::Outline(w, "w-6 h-6 text-primary-300", icons::kLightning);
  w << "</span><span class=\"flex flex-col\"><span class=\"text-lg font-semibold "
       "text-surface-100\">Just Start</span><span class=\"text-sm text-surface-400\">— AI infers "
       "everything</span></span></button><p class=\"text-xs text-surface-500 text-center "
       "mt-3\">No setup needed. Start talking and the AI will figure out the call type, "
       "checklist, and coaching.</p><div class=\"mt-8 flex items-center justify-between gap-4 "
       "rounded-2xl border border-surface-800 bg-surface-900/60 p-4\"><div><label "
       "class=\"text-sm font-medium text-surface-200\">Number of Speakers</label><p class=\"text-xs "
       "text-surface-500 mt-0.5\">How many people will be on this call?</p></div><div "
       "class=\"flex items-center gap-2\"><button id=\"setup-speakers-decrease\" type=\"button\" "
       "class=\"btn btn-sm btn-square rounded-lg bg-surface-800 border-surface-700 "
       "text-surface-200 hover:bg-surface-700\" onclick=\"updateSetupSpeakers(-1)\">";
  icons::Outline(w, "w-4 h-4", icons::kMinus);
  // The counter starts at 4, and the buttons call updateSetupSpeakers with -1 and 1.
  w << "</button><span id=\"setup-speaker-count\" class=\"w-8 text-center text-lg font-semibold "
       "text-surface-100 tabular-nums\">4</span><button id=\"setup-speakers-increase\" "
       "type=\"button\" class=\"btn btn-sm btn-square rounded-lg bg-surface-800 "
       "border-surface-700 text-surface-200 hover:bg-surface-700\" "
       "onclick=\"updateSetupSpeakers(1)\">";
  icons::Outline(w, "w-4 h-4", icons::kPlus);
  w << "</button></div></div><div class=\"divider my-8 text-xs uppercase tracking-wider "
       "text-surface-500\">or choose a playbook</div><label class=\"block text-sm font-medium "
       "text-surface-200 mb-3\">Select Playbook</label><div id=\"playbook-list\">";
  // Playbooks render in list order; the callback returns w.ok() to ForEach.
  playbooks.ForEach([&](const Playbook& p) {
    PlaybookCard(w, p);
    return w.ok();
  });
  // The context section, which also holds the Start Call button, starts hidden, transparent and
  // shifted up by 20px.
  w << "</div><div id=\"context-section\" class=\"hidden opacity-0 transition-all duration-300\" "
       "style=\"transform: translateY(-20px)\"><label for=\"call-context\" class=\"block text-sm "
       "font-medium text-surface-200 mb-2\">Call Context <span class=\"font-normal "
       "text-surface-500\">(Optional)</span></label><textarea id=\"call-context\" name=\"context\" "
       "rows=\"4\" class=\"textarea w-full rounded-xl bg-surface-900 border-surface-700 "
       "text-surface-100 placeholder:text-surface-500 focus:border-primary-500\" "
       "placeholder=\"Add details about this call to help me give better advice... Who are you "
       "talking to? What's the goal? Any important context?\"></textarea><p class=\"text-xs "
       "text-surface-500 mt-2\">This helps me provide more relevant coaching during your call</p>"
       "<button id=\"start-copilot-btn\" type=\"button\" class=\"btn btn-primary btn-lg w-full "
       "mt-5 gap-2 rounded-xl\">";
  icons::PhoneSolid(w, "w-5 h-5");
  w << "Start Call</button></div></div>";
  // The footer sits inside the setup panel, so it hides along with it.
  AudioFooter(w, devices);
  // Hidden fields start as call type "discovery" with empty call-nature and help-required values.
  w << "<input type=\"hidden\" id=\"call-type\" value=\"discovery\"><input type=\"hidden\" "
       "id=\"call-nature\" value=\"\"><input type=\"hidden\" id=\"help-required\" value=\"\">"
       "</div>";
}

// Hidden unless active is true, the inverse of SetupPanel's condition, so exactly one panel is
// visible when the page loads.
void LivePanel(html::Writer& w, bool active) {
  w << "<div id=\"active-panel\" class=\""
    << html::Classes{"flex-1 min-h-0 flex flex-col",
                     active ? std::string_view() : std::string_view("hidden")}
    << "\" hx-ws-connect=\"/api/copilot/ws\"><div class=\"border-b border-surface-800 "
       "bg-surface-900/60 px-6 py-3 flex items-center justify-between gap-4\"><div class=\"flex "
       "items-center gap-5\"><div id=\"status-indicator-wrapper\">";
  // The indicator starts as recording and the timer at 00:00; the ratio bar, transcript and
  // insights areas start with waiting placeholders under fixed ids.
  fragments::StatusIndicator(w, "recording", "Recording");
  w << "</div><div class=\"flex items-center gap-1.5 text-surface-400\">";
  icons::Outline(w, "w-4 h-4", icons::kClock);
  w << "<span id=\"duration-text\" class=\"font-mono text-sm tabular-nums "
       "text-surface-300\">00:00</span></div></div><button id=\"stop-copilot-btn\" "
       "type=\"button\" class=\"btn btn-sm btn-error gap-2 rounded-lg\"><svg class=\"w-3.5 "
       "h-3.5\" fill=\"currentColor\" viewBox=\"0 0 24 24\" aria-hidden=\"true\"><rect x=\"5\" "
       "y=\"5\" width=\"14\" height=\"14\" rx=\"2\"></rect></svg>End Call</button></div>"
       "<div class=\"px-6 pt-4\"><div id=\"speaker-ratio-bar\" class=\"min-h-[4.5rem]\"><div "
       "class=\"flex items-center justify-center h-full min-h-[4.5rem] rounded-xl border "
       "border-dashed border-surface-800 text-xs text-surface-500\">Waiting for conversation..."
       "</div></div></div><div class=\"flex-1 min-h-0 grid grid-cols-1 md:grid-cols-5 gap-4 "
       "p-6\"><section class=\"md:col-span-3 flex flex-col min-h-0 rounded-2xl border "
       "border-surface-800 bg-surface-900/50\"><div class=\"flex items-center justify-between px-4 "
       "py-3 border-b border-surface-800\"><div class=\"flex items-center gap-2\">";
  icons::Outline(w, "w-4 h-4 text-surface-400", icons::kChat);
  w << "<h2 class=\"font-semibold text-surface-100\">Transcript</h2></div><span "
       "class=\"inline-flex items-center gap-1.5 px-2 py-0.5 rounded-full bg-red-500/10 text-xs "
       "font-medium text-red-300\"><span class=\"w-1.5 h-1.5 rounded-full bg-red-400 "
       "animate-pulse\"></span>Live</span></div><div id=\"transcript-container\" class=\"flex-1 "
       "min-h-0 overflow-y-auto p-4 space-y-3\"><div class=\"h-full min-h-40 flex flex-col "
       "items-center justify-center gap-2 text-sm text-surface-500\">";
  icons::Outline(w, "w-8 h-8 opacity-50", icons::kMicrophone, "1.5");
  w << "<p>Waiting for transcription...</p></div></div></section><section "
       "class=\"md:col-span-2 flex flex-col min-h-0 rounded-2xl border border-surface-800 "
       "bg-surface-900/50\"><div id=\"insights-container\" class=\"flex-1 min-h-0 "
       "overflow-y-auto p-4\"><div class=\"h-full min-h-40 flex flex-col items-center "
       "justify-center gap-2 text-sm text-surface-500\">";
  icons::Outline(w, "w-8 h-8 opacity-50", icons::kLightBulb, "1.5");
  w << "<p>Insights will appear as you talk...</p></div></div></section></div></div>";
}

}  // namespace

// demo, pricing and discovery each get their own icon and colour; any other call type, including
// an empty one, gets a grey phone.
void playbookIcon(html::Writer& w, std::string_view callType) {
  if (!w.Enter()) return;
  if (callType == "demo") {
    icons::Outline(w, "w-5 h-5 text-purple-400", icons::kMonitor);
  } else if (callType == "pricing") {
    icons::Outline(w, "w-5 h-5 text-green-400", icons::kDollarCircle);
  } else if (callType == "discovery") {
    icons::Outline(w, "w-5 h-5 text-blue-400", icons::kMagnifier);
  } else {
    icons::Outline(w, "w-5 h-5 text-surface-400", icons::kPhone);
  }
}

void Copilot(html::Writer& w, std::string_view userName, std::string_view userEmail, bool active,
             const List<Playbook>& playbooks, const std::vector<AudioDevice>& devices) {
  // Returns without writing when w.Enter() fails; otherwise the whole page goes inside the shared
  // layout.
  if (!w.Enter()) return;
  InLayout(w, [&](html::Writer& inner) {
    inner << "<div id=\"copilot-root\" class=\"h-screen flex flex-col bg-surface-950 "
             "bg-gradient-mesh\">";
    Navbar(inner, userName, userEmail, true, "/");
    // active is written as the literal string true or false.
    inner << "<main class=\"flex-1 min-h-0 flex flex-col\" data-active-session=\""
          << (active ? html::Lit("true") : html::Lit("false")) << "\">";
    SetupPanel(inner, active, playbooks, devices);
    LivePanel(inner, active);
    // htmx.min.js is loaded before hx-ws.min.js and copilot-htmx.js, and all the scripts come
    // after both panels.
    inner << "</main></div><script src=\"/static/htmx.min.js\"></script><script "
             "src=\"/static/hx-ws.min.js\"></script><script>"
          << html::Lit(scripts::kTooltipsScript)
          << "</script><script src=\"/static/copilot-htmx.js?v=13\"></script><script>"
          << html::Lit(scripts::kCopilotSetupScript) << "</script>";
  });
}

}  // namespace quendra::pages
