/*
 * Wraps a single-channel float32 soxr converter at high quality on one thread, and adds a pending
 * queue so Process always accepts its whole input: whatever soxr does not consume is kept and fed
 * first on the next call.
 */
#include "capture/resampler.h"

#include <soxr.h>

namespace quendra::capture {

std::unique_ptr<Resampler> Resampler::Create(double input_rate, double output_rate,
                                             std::string* error) {
  // Written as !(rate > 0) so that a NaN rate is rejected along with zero and negative ones.
  if (!(input_rate > 0) || !(output_rate > 0)) {
    *error = "invalid sample rate";
    return nullptr;
  }
  soxr_error_t err = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  // One thread: the converter runs inside an audio callback.
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_t state = soxr_create(input_rate, output_rate, 1, &err, &io, &quality, &runtime);
  if (err || !state) {
    *error = err ? err : "cannot create the converter";
    // A state returned together with an error is deleted, so the failed path holds nothing.
    if (state) soxr_delete(state);
    return nullptr;
  }
  return std::unique_ptr<Resampler>(new Resampler(state, input_rate, output_rate));
}

Resampler::Resampler(soxr* state, double input_rate, double output_rate)
    : state_(state), input_rate_(input_rate), output_rate_(output_rate) {
  pending_.reserve(4096);
}

Resampler::~Resampler() { soxr_delete(state_); }

bool Resampler::Feed(const float* in, size_t n, float* out, size_t capacity, size_t* consumed,
                     size_t* produced, std::string* error) {
  size_t idone = 0, odone = 0;
  // A null input would mean end of stream (a flush); an empty block is
  // passed as a zero-length, non-null one.
  static const float kNone = 0;
  soxr_error_t err = soxr_process(state_, n ? in : &kNone, n, &idone, out, capacity, &odone);
  if (err) {
    *error = err;
    return false;
  }
  *consumed = idone;
  *produced = odone;
  return true;
}

bool Resampler::Process(const float* in, size_t n, float* out, size_t capacity, size_t* produced,
                        std::string* error) {
  *produced = 0;
  // Input left over from earlier calls goes first, in order.
  if (!pending_.empty()) {
    size_t used = 0, made = 0;
    // Pending input is fed into the whole output capacity first; if some of it is still left, the
    // new block is appended behind it and not fed at all, so samples never go out of order.
    if (!Feed(pending_.data(), pending_.size(), out, capacity, &used, &made, error)) return false;
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(used));
    *produced += made;
    if (!pending_.empty()) {
      pending_.insert(pending_.end(), in, in + n);
      return true;
    }
  }
  size_t used = 0, made = 0;
  // The new block gets only the capacity the pending input left: with capacity 187 and 150 samples
  // made from pending, 37 remain.
  if (!Feed(in, n, out + *produced, capacity - *produced, &used, &made, error)) return false;
  *produced += made;
  if (used < n) pending_.insert(pending_.end(), in + used, in + n);
  return true;
}

}  // namespace quendra::capture
