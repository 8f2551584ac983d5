#pragma once
// The program's one error value: empty when there is no error, otherwise a
// text and a kind that lets callers tell end-of-stream, time-outs and
// cancellation apart without comparing texts.

#include <string>
#include <string_view>
#include <utility>

namespace quendra::base {

class Error {
 public:
  enum class Kind { kNone, kEof, kTimeout, kCanceled, kOther };

  Error() = default;
  explicit Error(std::string text, Kind kind = Kind::kOther)
      : kind_(kind), text_(std::move(text)) {}

  // The end-of-stream error: the peer closed, or this side already did.
  static Error Eof() { return Error("EOF", Kind::kEof); }
  static Error Timeout() { return Error("i/o timeout", Kind::kTimeout); }

  explicit operator bool() const { return kind_ != Kind::kNone; }
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  bool IsEof() const { return kind_ == Kind::kEof; }

  // "prefix: text", keeping the kind so a wrapped time-out is still one.
  Error Wrap(std::string_view prefix) const {
    if (!*this) return *this;
    return Error(std::string(prefix) + ": " + text_, kind_);
  }

 private:
  Kind kind_ = Kind::kNone;
  std::string text_;
};

}  // namespace quendra::base
