#pragma once
// A streaming sample-rate converter for one mono float stream. Its filter
// state carries over from block to block and is never flushed between them,
// so block edges leave no clicks; the price is a short delay at the start,
// during which a block may produce nothing at all (that is not an error).

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct soxr;

namespace quendra::capture {

class Resampler {
 public:
  // nullptr with `error` set when the converter cannot be made.
  static std::unique_ptr<Resampler> Create(double input_rate, double output_rate,
                                           std::string* error);
  ~Resampler();

  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // Takes all `n` input samples and writes up to `capacity` output samples;
  // answers how many, or false with `error` on a converter error. Input that
  // does not fit the output this time stays queued for the next call.
  bool Process(const float* in, size_t n, float* out, size_t capacity, size_t* produced,
               std::string* error);

  double input_rate() const { return input_rate_; }
  double output_rate() const { return output_rate_; }

 private:
  Resampler(soxr* state, double input_rate, double output_rate);
  bool Feed(const float* in, size_t n, float* out, size_t capacity, size_t* consumed,
            size_t* produced, std::string* error);

  soxr* state_;
  double input_rate_;
  double output_rate_;
  std::vector<float> pending_;  // input the converter did not take yet
};

}  // namespace quendra::capture
