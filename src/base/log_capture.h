#pragma once
// For tests: collects the lines of the process-wide logger while alive and
// puts standard error back when destroyed.
//
//   LogCapture logs;
//   DoSomething();
//   EXPECT_TRUE(logs.Contains("started"));

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "base/log.h"

namespace quendra::base {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { SetLogSink(sink_); }
  ~LogCapture() { SetLogSink(nullptr); }

  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages, without the time prefix or line end.
  std::vector<std::string> Lines() const { return sink_->Take(false); }
  // The lines as they would appear on standard error, without the line end.
  std::vector<std::string> FullLines() const { return sink_->Take(true); }
  // Whether any message contains `text`.
  bool Contains(std::string_view text) const {
    for (const std::string& line : Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void Clear() { sink_->Clear(); }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> Take(bool full) {
      std::lock_guard lock(mutex_);
      return full ? full_ : messages_;
    }
    void Clear() {
      std::lock_guard lock(mutex_);
      full_.clear();
      messages_.clear();
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t formatted;
      formatter_->format(msg, formatted);
      std::string line(formatted.data(), formatted.size());
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      full_.push_back(std::move(line));
      messages_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

   private:
    std::vector<std::string> full_;
    std::vector<std::string> messages_;
  };

  std::shared_ptr<Sink> sink_;
};

}  // namespace quendra::base
