#include "routes/copilot_events.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "pages/fragments/insights.h"
#include "pages/fragments/talk_ratio.h"
#include "pages/fragments/transcript.h"
#include "routes/copilot_text.h"

namespace quendra::routes {

namespace fragments = pages::fragments;

std::string renderComponent(const base::ContextPtr& ctx, html::ComponentRef component) {
  std::string out;
  if (html::Error err = html::RenderToString(ctx, &out, component)) {
    base::Log("[CopilotWS] Failed to render component: {}", err.message());
    return "";
  }
  return out;
}

namespace {

// The longest merge map text written into a log line.
constexpr size_t kMergeLogLimit = 1000;

void push(const CopilotOutlet& out, std::string target, const char* swap, std::string payload,
          std::string_view failText) {
  if (base::Error err = SendFragment(out, std::move(target), swap, std::move(payload))) {
    base::Log("{}: {}", failText, err.text());
  }
}

std::string EntryTarget(int64_t turn) { return "#transcript-entry-" + std::to_string(turn); }

// The text of a turn's entry, replaced in place.
void PushTurnText(const CopilotOutlet& out, int64_t turn, const std::string& text, bool isPartial) {
  std::string html = renderComponent(
      out.ctx, [&](html::Writer& w) { fragments::TranscriptText(w, text, isPartial); });
  push(out, "#transcript-text-" + std::to_string(turn), "innerHTML", std::move(html),
       "[CopilotWS] Failed to update transcript text");
}

// The talk-ratio card, only once a word has been counted.
void PushTalkRatio(CopilotState& state, const CopilotOutlet& out, std::string_view failText) {
  std::map<std::string, int64_t> counts;
  std::map<std::string, int64_t> colours;
  std::string you;
  {
    std::shared_lock lock(state.mu);
    counts = state.speakerWordCounts;
    colours = state.speakerMap;
    you = state.youSpeakerId;
  }
  int64_t total = 0;
  for (const auto& [id, count] : counts) total += count;
  if (total <= 0) return;
  std::string html = renderComponent(out.ctx, [&](html::Writer& w) {
    fragments::SpeakerRatioBar(w, counts, you, total, colours);
  });
  push(out, "#speaker-ratio-bar", "innerHTML", std::move(html), failText);
}

// The insight panel with the speaker-selection banner while no You speaker
// has been chosen and a transcript exists.
void PushInsightPanel(CopilotState& state, const CopilotOutlet& out, std::string_view failText) {
  InsightState insights;
  bool selected = false;
  bool hasTranscripts = false;
  {
    std::shared_lock lock(state.mu);
    insights = state.insightState;
    selected = state.speakerManuallySelected;
    hasTranscripts = !state.transcriptEntries.empty();
  }
  std::string html = renderComponent(out.ctx, [&](html::Writer& w) {
    fragments::InsightsPanelWithSpeakerState(w, insights.Alert.get(), insights.NextSteps,
                                             insights.KeyPoints, insights.Checklist, selected,
                                             hasTranscripts);
  });
  push(out, "#insights-container", "innerHTML", std::move(html), failText);
}

void HandleTranscript(CopilotState& state, const core::RealtimeEvent& event,
                      const CopilotOutlet& out) {
  if (!event.Segment) return;
  const std::string& speaker = event.Segment->speaker;
  const std::string& text = event.Segment->text;
  const bool isPartial = event.Type == "partial_transcript";

  // Partial text is never counted: its words come again in the final.
  if (!isPartial && !text.empty()) state.addWordCount(speaker, CountWords(text));

  bool isNewTurn = false;
  bool continued = false;   // the same speaker goes on in a new entry
  bool settleFull = false;  // the full entry still shows a partial
  std::string fullText;
  std::string previousSpeaker;
  int64_t previousTurn = 0;
  int64_t turn = 0;
  std::string displayed;
  bool showPartial = false;
  {
    std::unique_lock lock(state.mu);
    previousSpeaker = state.currentSpeakerId;
    previousTurn = state.currentTurnId;
    isNewTurn = speaker != state.currentSpeakerId;
    TurnText& current = state.currentText;
    if (!isNewTurn && !isPartial && !current.Final.empty() &&
        current.Final.size() + 1 + text.size() > CopilotState::kMaxTurnText) {
      continued = true;
      isNewTurn = true;
      settleFull = !current.Partial.empty();
      fullText = current.Final;
    }
    if (isNewTurn) {
      state.currentSpeakerId = speaker;
      ++state.currentTurnId;
      current = {};
    }
    if (isPartial) {
      current.Partial = text;
    } else {
      current.Final = current.Final.empty() ? text : current.Final + " " + text;
      current.Partial.clear();
    }
    turn = state.currentTurnId;
    if (current.Partial.empty()) {
      displayed = current.Final;
    } else if (current.Final.empty()) {
      displayed = current.Partial;
    } else {
      displayed = current.Final + " " + current.Partial;
    }
    showPartial = !current.Partial.empty();
  }
  base::Log("[CopilotWS] Transcript: speaker={}, currentSpeaker={}, isNewTurn={}, turnId={}",
            base::Quote(speaker), base::Quote(previousSpeaker), isNewTurn, previousTurn);
  if (continued) {
    base::Log("[CopilotWS] Turn {} is full, speaker={} goes on in a new entry", previousTurn,
              base::Quote(speaker));
  }
  if (isNewTurn) {
    base::Log("[CopilotWS] New turn started: speaker={}, newTurnId={}", base::Quote(speaker), turn);
  }

  const int64_t colour = state.getSpeakerColorIndex(speaker);
  const bool you = state.isYou(speaker);

  if (settleFull) {
    // The full entry keeps its final text, no longer in italics.
    state.updateTranscriptEntryText(previousTurn, fullText);
    PushTurnText(out, previousTurn, fullText, false);
  }
  if (isNewTurn) {
    state.addTranscriptEntry(turn, speaker, displayed, colour);
    std::string html = renderComponent(out.ctx, [&](html::Writer& w) {
      fragments::TranscriptEntry(w, turn, speaker, displayed, colour, you, showPartial);
    });
    bool wasFirstSent = false;
    {
      std::unique_lock lock(state.mu);
      wasFirstSent = state.firstTranscriptSent;
      state.firstTranscriptSent = true;
    }
    // The first entry replaces whatever the container held.
    push(out, "#transcript-container", wasFirstSent ? "beforeend" : "innerHTML", std::move(html),
         "[CopilotWS] Failed to send transcript");
    if (!wasFirstSent && !state.isSpeakerManuallySelected()) {
      // The banner over an empty panel; the held insights come back with
      // the next insight push.
      std::string panel = renderComponent(out.ctx, [](html::Writer& w) {
        fragments::InsightsPanelWithSpeakerState(w, nullptr, {}, {}, {}, false, true);
      });
      push(out, "#insights-container", "innerHTML", std::move(panel),
           "[CopilotWS] Failed to send speaker selection prompt");
    }
  } else {
    state.updateTranscriptEntryText(turn, displayed);
    PushTurnText(out, turn, displayed, showPartial);
  }

  PushTalkRatio(state, out, "[CopilotWS] Failed to update ratio bar");
}

void HandleInsightInit(CopilotState& state, const core::RealtimeEvent& event,
                       const CopilotOutlet& out) {
  if (!event.Checklist) return;
  {
    // A copy: the event's list is shared with every other subscriber.
    std::unique_lock lock(state.mu);
    state.insightState.Checklist = *event.Checklist;
  }
  PushInsightPanel(state, out, "[CopilotWS] Failed to send insight init");
}

void HandleInsightUpdate(CopilotState& state, const core::RealtimeEvent& event,
                         const CopilotOutlet& out) {
  if (event.Update) {
    const stream::StructuredInsight& update = *event.Update;
    if (update.alert) {
      std::unique_lock lock(state.mu);
      state.insightState.Alert = update.alert;
    }
    if (update.next_steps && !update.next_steps->empty()) {
      for (const auto& step : *update.next_steps) {
        if (step) state.addNextStep(step);
      }
    } else if (update.next_step) {
      state.addNextStep(update.next_step);
    }
    if (update.prompts_to_remove && !update.prompts_to_remove->empty()) {
      const int removed = state.removePromptsByText(*update.prompts_to_remove);
      if (removed > 0) base::Log("[CopilotWS] Auto-removed {} addressed prompts", removed);
    }
    state.sortNextSteps();
    {
      std::unique_lock lock(state.mu);
      InsightState& insights = state.insightState;
      if (event.FullState) {
        insights.KeyPoints = event.FullState->key_points.value_or(stream::TextList{});
        insights.Checklist = event.FullState->checklist.value_or(stream::Checklist{});
      } else if (update.key_points) {
        insights.KeyPoints.insert(insights.KeyPoints.end(), update.key_points->begin(),
                                  update.key_points->end());
      }
    }
  }
  PushInsightPanel(state, out, "[CopilotWS] Failed to send insight update");
}

std::string FormatMergeMap(const stream::MergeMap& merges) {
  std::string text = "map[";
  bool first = true;
  for (const auto& [from, to] : merges) {
    if (text.size() > kMergeLogLimit) {
      text += " ...";
      break;
    }
    if (!first) text += ' ';
    first = false;
    text += base::LogText(from) + ":" + base::LogText(to);
  }
  return text + "]";
}

void HandleSpeakerMerge(CopilotState& state, const core::RealtimeEvent& event,
                        const CopilotOutlet& out) {
  if (!event.SpeakerMerge) return;
  static const stream::MergeMap kNone;
  const stream::MergeMap& merges =
      event.SpeakerMerge->merge_map ? *event.SpeakerMerge->merge_map : kNone;
  base::Log("[CopilotWS] Speaker merge received: {}", FormatMergeMap(merges));

  std::vector<size_t> changed;  // the entries whose speaker the merge changed
  {
    std::unique_lock lock(state.mu);
    // The pairs move speakers, not entries: `holds` names, for each speaker
    // a pair touched, the speakers whose entries it holds now. The entries
    // move once, at the end, so a merge costs its pairs and the entries it
    // really moves, however long the transcript.
    std::map<std::string, std::vector<std::string>> holds;
    auto groupOf = [&](const std::string& id) -> std::vector<std::string>& {
      auto it = holds.find(id);
      if (it != holds.end()) return it->second;
      std::vector<std::string>& group = holds[id];
      if (state.entriesBySpeaker.count(id) != 0) group.push_back(id);
      return group;
    };
    // The map is ordered by merged id, so a chain of merges always lands
    // the same way.
    for (const auto& [from, to] : merges) {
      // Merging a speaker into itself would only drop its word count.
      if (from == to) continue;
      if (state.speakerMap.find(to) == state.speakerMap.end()) {
        const int64_t index =
            static_cast<int64_t>(state.speakerMap.size()) % CopilotState::kSpeakerColors;
        state.speakerMap.emplace(to, index);
      }
      std::vector<std::string> moved = std::move(groupOf(from));
      groupOf(from).clear();
      std::vector<std::string>& target = groupOf(to);
      // The smaller list joins the larger one.
      if (target.size() < moved.size()) std::swap(target, moved);
      target.insert(target.end(), moved.begin(), moved.end());
      auto words = state.speakerWordCounts.find(from);
      if (words != state.speakerWordCounts.end()) {
        const int64_t count = words->second;
        state.speakerWordCounts.erase(words);
        state.speakerWordCounts[to] += count;
      }
    }
    // Every group is taken out before any is put in: a speaker merged away
    // may take in another's entries, and those must not leave with its own.
    std::vector<std::pair<std::string, std::vector<size_t>>> moves;
    for (const auto& [speaker, held] : holds) {
      for (const std::string& original : held) {
        // Entries that went away and came back are as they were.
        if (original == speaker) continue;
        auto source = state.entriesBySpeaker.find(original);
        if (source == state.entriesBySpeaker.end()) continue;
        moves.emplace_back(speaker, std::move(source->second));
        state.entriesBySpeaker.erase(source);
      }
    }
    for (auto& [speaker, positions] : moves) {
      // Every speaker that takes in entries was a target, and has a colour.
      const int64_t colour = state.speakerMap.at(speaker);
      for (const size_t i : positions) {
        state.transcriptEntries[i].SpeakerId = speaker;
        state.transcriptEntries[i].ColorIndex = colour;
      }
      changed.insert(changed.end(), positions.begin(), positions.end());
      std::vector<size_t>& into = state.entriesBySpeaker[speaker];
      into.insert(into.end(), positions.begin(), positions.end());
    }
    std::sort(changed.begin(), changed.end());
  }

  {
    // Held while sending so the redraw shows one consistent state; the
    // connection's write lock is taken inside it, never the other way round.
    // Entries the merge left as they were are not sent again.
    std::shared_lock lock(state.mu);
    for (const size_t i : changed) {
      const TranscriptEntryData& entry = state.transcriptEntries[i];
      const bool you = entry.SpeakerId == state.youSpeakerId;
      std::string html = renderComponent(out.ctx, [&](html::Writer& w) {
        fragments::TranscriptEntry(w, entry.TurnId, entry.SpeakerId, entry.Text, entry.ColorIndex,
                                   you, false);
      });
      HTMXEnvelope envelope;
      envelope.Target = EntryTarget(entry.TurnId);
      envelope.Swap = "outerHTML";
      envelope.Payload = std::move(html);
      if (base::Error err = out.send(std::move(envelope))) {
        base::Log("[CopilotWS] Failed to update entry {} after merge: {}", entry.TurnId,
                  err.text());
      }
    }
  }

  PushTalkRatio(state, out, "[CopilotWS] Failed to update ratio bar after merge");
}

}  // namespace

base::Error SendFragment(const CopilotOutlet& out, std::string target, const char* swap,
                         std::string payload, std::string requestID) {
  HTMXEnvelope envelope;
  envelope.Target = std::move(target);
  envelope.Swap = swap;
  envelope.Payload = std::move(payload);
  envelope.RequestID = std::move(requestID);
  return out.send(std::move(envelope));
}

void HandleCopilotEvent(CopilotState& state, const core::RealtimeEvent& event,
                        const CopilotOutlet& out) {
  const std::string& type = event.Type;
  if (type == "transcript" || type == "partial_transcript") {
    HandleTranscript(state, event, out);
  } else if (type == "insight_init") {
    HandleInsightInit(state, event, out);
  } else if (type == "insight_update") {
    HandleInsightUpdate(state, event, out);
  } else if (type == "speaker_merge") {
    HandleSpeakerMerge(state, event, out);
  } else if (type == "started") {
    base::Log("[CopilotWS] Copilot session started");
    std::string html = renderComponent(
        out.ctx, [](html::Writer& w) { fragments::StatusIndicator(w, "recording", "Recording"); });
    push(out, "#status-indicator-wrapper", "innerHTML", std::move(html),
         "[CopilotWS] Failed to send status");
  } else if (type == "stopped") {
    base::Log("[CopilotWS] Copilot session stopped");
  } else if (type == "error") {
    base::Log("[CopilotWS] Copilot error: {}", base::LogText(event.Error));
  } else if (type == "speakers_updated") {
    base::Log("[CopilotWS] Max speakers updated to: {}", event.MaxSpeakers);
  }
  // Every other type (insight_chunk, insight_complete, ...) is not shown here.
}

}  // namespace quendra::routes
