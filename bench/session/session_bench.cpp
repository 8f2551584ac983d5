// Cost of the send path per frame (level, telemetry, locks) and of one mixer
// tick, with a stream that accepts everything at once. The program's own CPU
// and memory over a live session are measured by measure_session.sh.

#include <benchmark/benchmark.h>

#include "core/session_manager.h"

namespace quendra::core {
namespace {

class NullRealtime final : public RealtimeStream {
 public:
  Error Send(const base::ContextPtr&, const capture::Frame&) override { return {}; }
  Error UpdateUserSpeaker(const base::ContextPtr&, const std::string&) override { return {}; }
  Error UpdateSpeakingRatio(const base::ContextPtr&, const nlohmann::json&) override { return {}; }
  Error Stop(const base::ContextPtr&) override { return {}; }
};

void BM_SendPathCopilotFrame(benchmark::State& state) {
  Config c = DefaultConfig();
  c.ingest.realtime_url = "ws://127.0.0.1:1/";
  c.session.mic_device = "none";
  auto sm = NewSessionManager(c);
  sm->SetRealtimeFactoryForTesting([](const base::ContextPtr&, const stream::RealtimeConfig&,
                                      std::shared_ptr<stream::RealtimeHandler>) {
    return RealtimeStreamResult{std::make_shared<NullRealtime>(), {}};
  });
  (void)sm->StartCopilot(base::Context::Background(), "", "", "", "", 4);
  const capture::Frame frame{std::vector<int16_t>(size_t(state.range(0)), 1234),
                             std::chrono::system_clock::now(), "mixed"};
  const auto ctx = base::Context::Background();
  for (auto _ : state) benchmark::DoNotOptimize(sm->Send(ctx, frame));
  (void)sm->Stop(ctx);
}
BENCHMARK(BM_SendPathCopilotFrame)->Arg(320)->Arg(960);

void BM_MixerTick(benchmark::State& state) {
  auto m = newAudioMixer(16000, nullptr);
  const std::vector<int16_t> block(320, 20000);
  for (auto _ : state) {
    m->AppendMic(block);
    m->AppendSystem(block);
    benchmark::DoNotOptimize(m->flush());
  }
}
BENCHMARK(BM_MixerTick);

}  // namespace
}  // namespace quendra::core

BENCHMARK_MAIN();
