/*
 * Renders one live-transcript turn. TranscriptEntry picks its classes with GetSpeakerColors,
 * labels the speaker button with FormatSpeakerLabel and writes the body through TranscriptText.
 * Because the body sits in a div whose id carries the turn id, it can be targeted apart from the
 * header.
 */
#include "pages/fragments/transcript.h"

namespace quendra::pages::fragments {

SpeakerColors GetSpeakerColors(int64_t colorIndex, bool isYou) {
  // The user's colours ignore colorIndex completely.
  static constexpr SpeakerColors kYou{"bg-primary-500/10 border-primary-500/30", "bg-primary-400",
                                      "text-primary-400"};
  static constexpr SpeakerColors kPalette[5] = {
      {"bg-accent-500/10 border-accent-500/30", "bg-accent-400", "text-accent-400"},
      {"bg-amber-500/10 border-amber-500/30", "bg-amber-400", "text-amber-400"},
      {"bg-rose-500/10 border-rose-500/30", "bg-rose-400", "text-rose-400"},
      {"bg-violet-500/10 border-violet-500/30", "bg-violet-400", "text-violet-400"},
      {"bg-cyan-500/10 border-cyan-500/30", "bg-cyan-400", "text-cyan-400"},
  };
  if (isYou) return kYou;
  // Indexes are never negative; should one be, it still picks a row.
  return kPalette[((colorIndex % 5) + 5) % 5];
}

std::string FormatSpeakerLabel(std::string_view speakerID, bool isYou) {
  if (isYou) return "You";
  // The id needs at least two bytes, so a bare "S" is returned unchanged. Everything after the
  // first byte is kept, so "S12" gives "Speaker 12".
  if (speakerID.size() >= 2 && speakerID[0] == 'S') {
    std::string label = "Speaker ";
    label += speakerID.substr(1);
    return label;
  }
  return std::string(speakerID);
}

void TranscriptText(html::Writer& w, std::string_view text, bool isPartial) {
  if (!w.Enter()) return;
  if (isPartial) {
    w << "<span class=\"opacity-60 italic\">" << html::Text(text) << "</span>";
  } else {
    w << html::Text(text);
  }
}

void TranscriptEntry(html::Writer& w, int64_t turnID, std::string_view speakerID,
                     std::string_view text, int64_t colorIndex, bool isYou, bool isPartial) {
  if (!w.Enter()) return;
  const SpeakerColors colors = GetSpeakerColors(colorIndex, isYou);
  // turnID goes into both element ids and into data-turn. The hx-vals JSON spells its quotes as
  // &#34; because it sits inside a double-quoted attribute.
  w << "<div id=\"transcript-entry-" << html::Int(turnID) << "\" class=\""
    << html::Classes{"transcript-entry p-3 rounded-xl border transition-all", colors.entry}
    << "\" data-speaker=\"" << html::Text(speakerID) << "\" data-turn=\"" << html::Int(turnID)
    << "\" data-color-index=\"" << html::Int(colorIndex)
    << "\"><div class=\"flex items-center gap-2 mb-1 speaker-header\"><div class=\""
    << html::Classes{"w-2 h-2 rounded-full", colors.dot} << "\"></div><button class=\""
    << html::Classes{"text-xs font-semibold hover:underline cursor-pointer", colors.label}
    << "\" hx-ws-send hx-vals=\"{&#34;action&#34;:&#34;set-you&#34;,&#34;speaker&#34;:"
    << html::JSONString(speakerID) << "}\">" << html::Text(FormatSpeakerLabel(speakerID, isYou))
    << " ";
  // Only other speakers get this hint, but the user's own button still sends set-you.
  if (!isYou) w << "<span class=\"opacity-60\">(click to set as You)</span>";
  w << "</button> ";
  // The You badge is placed after the button, not inside it.
  if (isYou) {
    w << "<span class=\"ml-1 px-1.5 py-0.5 text-[10px] font-medium bg-primary-500/20 "
         "text-primary-300 rounded\">You</span>";
  }
  w << "</div><div id=\"transcript-text-" << html::Int(turnID)
    << "\" class=\"transcript-text text-sm leading-relaxed text-surface-200\">";
  // The text lands in the div whose id is transcript-text-<turnID>.
  TranscriptText(w, text, isPartial);
  w << "</div></div>";
}

}  // namespace quendra::pages::fragments
