#include "capture/audio_log.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/log.h"

namespace quendra::capture {
namespace {

constexpr size_t kQueuedLines = 1024;

// Statics destroy in the reverse order of their construction: everything
// the writer thread uses (the logger, the background context) is made before
// the writer, so that it outlives the writer's final drain at exit.
class Writer {
 public:
  Writer()
      : ctx_(MakeDependencies()),
        lines_(base::MakeChannel<std::string>(kQueuedLines)),
        thread_([this] { Run(); }) {}
  ~Writer() {
    lines_->Close();  // the writer drains what is queued, then ends
    thread_.join();
  }

  void Offer(std::string line) {
    std::lock_guard lock(mu_);
    // Counted under the lock with the offer so that Flush sees a consistent
    // number; the offer itself never waits.
    if (lines_->TryOffer(std::move(line)) == base::OfferResult::kOk) ++queued_;
  }

  void Flush() {
    std::unique_lock lock(mu_);
    const uint64_t target = queued_;
    written_cv_.wait(lock, [&] { return written_ >= target; });
  }

 private:
  void Run() {
    for (;;) {
      auto r = lines_->Receive(ctx_);
      if (r.status != base::RecvStatus::kValue) return;
      base::LogLine(*r.value);
      {
        std::lock_guard lock(mu_);
        ++written_;
      }
      written_cv_.notify_all();
    }
  }

  static base::ContextPtr MakeDependencies() {
    base::InitLogging();
    return base::Context::Background();
  }

  const base::ContextPtr ctx_;
  std::mutex mu_;
  std::condition_variable written_cv_;
  uint64_t queued_ = 0;
  uint64_t written_ = 0;
  std::shared_ptr<base::Channel<std::string>> lines_;
  std::thread thread_;
};

Writer& TheWriter() {
  static Writer writer;
  return writer;
}

}  // namespace

void AudioLogLine(std::string line) { TheWriter().Offer(std::move(line)); }

void FlushAudioLog() { TheWriter().Flush(); }

}  // namespace quendra::capture
