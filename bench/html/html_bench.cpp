// Render cost of the pages and live fragments: time per render and heap
// allocations per render (counted by replacing the global operator new).
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/context.h"
#include "html/writer.h"
#include "pages/call_detail.h"
#include "pages/fragments/insights.h"
#include "pages/fragments/talk_ratio.h"
#include "pages/fragments/transcript.h"
#include "pages/home.h"

namespace {

// Counts every call of the replacement operator new on any thread. Relaxed ordering is enough
// because only the totals loaded before and after the timed loop are compared.
std::atomic<long> g_allocations{0};

}  // namespace

// Replaces global allocation so each allocation is counted and then served by malloc. A zero-byte
// request asks malloc for one byte so a usable non-null pointer comes back, and failure throws
// bad_alloc as operator new must.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Both deletes must pair with the malloc above, so both call free; the sized form ignores the
// size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace quendra;

// Discards the bytes: the render alone is measured, not the transport.
class NullOutput final : public html::Output {
 public:
  // Keeps no data and only adds up lengths, so bytes/render reports how much output one render
  // produces.
  html::Error Write(std::string_view data) override {
    bytes += data.size();
    return {};
  }
  // Zeroed after the warm-up render so that only timed renders are counted.
  std::size_t bytes = 0;
};

// Renders the body once untimed, then once per iteration. Each counter is a total over the loop
// divided by the iteration count.
template <class F>
void Run(benchmark::State& state, const F& body) {
  const auto ctx = base::Context::Background();
  NullOutput out;
  html::RenderOptions options;
  // A fixed "now" keeps any time-dependent output the same in every iteration and every run.
  options.now = std::chrono::system_clock::time_point(std::chrono::seconds(1'773'160'200));
  // Its allocations and bytes fall outside both counters, because the byte count is reset and the
  // allocation snapshot is taken only after it.
  html::Render(ctx, out, body, options);  // warm the buffer pool
  out.bytes = 0;
  // Any allocation on any thread between this load and the one after the loop is counted, not only
  // the render's own.
  const long before = g_allocations.load();
  for (auto _ : state) {
    html::Render(ctx, out, body, options);
  }
  const long allocations = g_allocations.load() - before;
  // For example, 1500 allocations over 500 iterations reports 3 allocs/render.
  state.counters["allocs/render"] = benchmark::Counter(static_cast<double>(allocations) /
                                                       static_cast<double>(state.iterations()));
  state.counters["bytes/render"] =
      benchmark::Counter(static_cast<double>(out.bytes) / static_cast<double>(state.iterations()));
}

// Builds n synthetic calls. Type and outcome cycle by i % 4, so i = 5 gets "demo" and "next_step".
// Every third call has an empty title, only the first is "processing", and start times step back
// 7200 seconds per call.
std::vector<pages::Call> Calls(int n) {
  std::vector<pages::Call> calls;
  const char* types[] = {"discovery", "demo", "pricing", "other"};
  const char* outcomes[] = {"won", "next_step", "lost", ""};
  for (int i = 0; i < n; ++i) {
    pages::Call c;
    // Adding i to 100000000000 keeps the last id group at twelve digits for every count used here.
    c.id = "c0ffee00-0000-4000-8000-" + std::to_string(100000000000 + i);
    c.call_type = types[i % 4];
    c.outcome_tag = outcomes[i % 4];
    // The title carries an ampersand, a character that HTML output has to escape.
    c.title = i % 3 == 0 ? "" : "Quarterly review with Acme & Co #" + std::to_string(i);
    c.started_at = pages::Time::FromUnix(1'773'160'200 - i * 7'200);
    c.processing_status = i == 0 ? "processing" : "completed";
    // Only even i get a score, in the range 40 to 99; for example, i = 10 gives 50.
    if (i % 2 == 0) c.confidence_score = 40 + i % 60;
    c.confidence_label = "warm";
    calls.push_back(std::move(c));
  }
  return calls;
}

void BM_Dashboard100Calls(benchmark::State& state) {
  // Built before Run, so only rendering falls inside the timed loop.
  const auto calls = Calls(100);
  Run(state, [&](html::Writer& w) { pages::Home(w, "Maya Chen", "maya@x.io", "", calls); });
}
BENCHMARK(BM_Dashboard100Calls);

void BM_CallDetail200Segments(benchmark::State& state) {
  pages::CallDetail d;
  d.id = "c-1";
  d.title = "Globex discovery call";
  d.summary_text = "## Overview\n- one\n- two & three";
  d.started_at = pages::Time::FromUnix(1'773'160'200);
  d.ended_at = pages::Time::FromUnix(1'773'162'200);
  d.talk_ratio_user = 0.42;
  d.processing_status = d.transcription_status = d.analysis_status = "completed";
  std::vector<pages::TranscriptSegment> segments;
  for (int i = 0; i < 200; ++i) {
    // Speakers alternate between "S1" and "you". Segment i starts at i*4000 and ends 3500 later,
    // and its text contains <, &, and double quotes.
    segments.push_back({i % 2 ? "S1" : "you", "raw",
                        "A sentence of transcript with some <markup> & quotes \"here\".", i * 4'000,
                        i * 4'000 + 3'500});
  }
  d.transcript_segments = std::move(segments);
  d.analysis = pages::CallAnalysis{pages::AnalysisSummary{"", {"a", "b", "c"}, ""},
                                   {{"Send pricing", "Maya"}}};
  Run(state, [&](html::Writer& w) { pages::CallDetailPage(w, d, "Maya Chen", "maya@x.io"); });
}
BENCHMARK(BM_CallDetail200Segments);

void BM_TranscriptEntry(benchmark::State& state) {
  Run(state, [](html::Writer& w) {
    pages::fragments::TranscriptEntry(w, 12, "S2", "We need SSO before the pilot & an audit log.",
                                      1, false, true);
  });
}
BENCHMARK(BM_TranscriptEntry);

void BM_InsightsPanel(benchmark::State& state) {
  const stream::InsightAlert alert{"They mentioned a Q3 deadline.", "warning"};
  std::vector<stream::NextStepEntry> steps;
  for (int i = 0; i < 3; ++i) {
    auto step = std::make_shared<stream::InsightNextStep>();
    step->action = "Who owns the forecast today?";
    steps.push_back({i + 1, step, i == 0, i == 0 ? "high" : "medium"});
  }
  const std::vector<stream::InsightChecklistItem> checklist = {{"Understand their situation", true},
                                                               {"Identify pain points", true},
                                                               {"Quantify the impact", false},
                                                               {"Identify decision makers", false},
                                                               {"Lock next step", false}};
  const std::vector<std::string> points = {"a"};
  Run(state, [&](html::Writer& w) {
    pages::fragments::InsightsPanelWithSpeakerState(w, &alert, steps, points, checklist, false,
                                                    true);
  });
}
BENCHMARK(BM_InsightsPanel);

void BM_SpeakerRatioBar(benchmark::State& state) {
  // The counts sum to 1200, the total passed alongside them below.
  const std::map<std::string, int64_t> counts = {{"S1", 420}, {"S2", 610}, {"S3", 170}};
  const std::map<std::string, int64_t> colours = {{"S1", 0}, {"S2", 1}, {"S3", 2}};
  Run(state,
      [&](html::Writer& w) { pages::fragments::SpeakerRatioBar(w, counts, "S1", 1200, colours); });
}
BENCHMARK(BM_SpeakerRatioBar);

void BM_StatusIndicator(benchmark::State& state) {
  Run(state,
      [](html::Writer& w) { pages::fragments::StatusIndicator(w, "recording", "Recording"); });
}
BENCHMARK(BM_StatusIndicator);

}  // namespace

BENCHMARK_MAIN();
