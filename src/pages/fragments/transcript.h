#pragma once
// Live transcript entries: one per stretch of one speaker, pushed into the
// copilot page's "transcript-container".

#include <cstdint>
#include <string>
#include <string_view>

#include "html/writer.h"

namespace quendra::pages::fragments {

// The classes of a speaker: entry background and border, dot, label text.
struct SpeakerColors {
  std::string_view entry;
  std::string_view dot;
  std::string_view label;
};

// The user's colours, else the palette row colorIndex mod 5.
SpeakerColors GetSpeakerColors(int64_t colorIndex, bool isYou);

// "You"; "Speaker 3" for "S3"; any other id unchanged.
std::string FormatSpeakerLabel(std::string_view speakerID, bool isYou);

// The text, in an italic span while it ends in a partial segment.
void TranscriptText(html::Writer& w, std::string_view text, bool isPartial);

// One turn: ids "transcript-entry-<turn>" and "transcript-text-<turn>", and
// the speaker button that sends the "set-you" action.
void TranscriptEntry(html::Writer& w, int64_t turnID, std::string_view speakerID,
                     std::string_view text, int64_t colorIndex, bool isYou, bool isPartial);

}  // namespace quendra::pages::fragments
