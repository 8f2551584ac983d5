/*
 * Implements the Writer. Computed values pass through the rules escapers and land in a 4096-byte
 * buffer, which is written to the Output whenever it fills and once more at the end of the render.
 * Render borrows that buffer from a process-wide pool, runs the body only if Enter succeeds,
 * flushes, returns the buffer and answers the first recorded error. Errors are sticky: once error_
 * is set, Put drops all further text. Script definitions are written at most once per render,
 * tracked by name in scripts_written_.
 */
#include "html/writer.h"

#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

#include "html/rules_impl.h"

namespace quendra::html {
namespace {

// Reusable 4096-byte buffers shared by all renders.
class BufferPool {
 public:
  // Hands out a previously returned buffer when one is free. A new buffer is allocated outside the
  // lock, so allocation never blocks other renders.
  std::unique_ptr<char[]> Get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::make_unique<char[]>(Writer::kBufferSize);
  }
  void Put(std::unique_ptr<char[]> b) {
    std::lock_guard lock(mu_);
    // Keeps at most 64 idle buffers; any further buffer is freed when `b` goes out of scope.
    if (free_.size() < kMaxKept) free_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kMaxKept = 64;
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_;
};

BufferPool& Pool() {
  static BufferPool* pool = new BufferPool();  // never destroyed: renders may outlive statics
  return *pool;
}

template <class Args>
void WriteJSArgs(const Args& args, const auto& put) {
  bool first = true;
  for (const JSArg& a : args) {
    if (!first) put(std::string_view(","));
    first = false;
    if (a.is_text()) {
      rules::JSONString(a.text(), put);
    } else {
      char digits[24];
      auto r = std::to_chars(digits, digits + sizeof digits, a.number());
      put(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
    }
  }
}

}  // namespace

// The result is not HTML-escaped, so it belongs only inside a script element, never in an
// attribute.
std::string InlineCall(const Script& script, std::initializer_list<JSArg> args) {
  std::string out(script.name());
  out.push_back('(');
  WriteJSArgs(args, [&](std::string_view s) { out.append(s); });
  out.push_back(')');
  return out;
}

Writer::Writer(const base::ContextPtr& ctx, Output& out, char* buffer,
               std::chrono::system_clock::time_point now)
    : ctx_(ctx), out_(out), buffer_(buffer), now_(now) {}

void Writer::PutSlow(std::string_view s) {
  while (!s.empty() && ok()) {
    if (used_ == 0 && s.size() >= kBufferSize) {
      // Nothing buffered and a long run: hand it over in one piece.
      if (Error e = out_.Write(s)) {
        error_ = std::move(e);
        output_failed_ = true;
      }
      return;
    }
    // Fills whatever room is left, flushing when full. For example, with used_ = 4000 and 200
    // bytes to add, 96 bytes are copied, the buffer is flushed, then the last 104 bytes are
    // copied.
    const std::size_t n = std::min(s.size(), kBufferSize - used_);
    std::memcpy(buffer_ + used_, s.data(), n);
    used_ += n;
    s.remove_prefix(n);
    if (used_ == kBufferSize) Flush();
  }
}

void Writer::Flush() {
  // After an output failure the buffered bytes are dropped. used_ is reset even when the write
  // fails, so later copies stay in bounds.
  if (used_ == 0 || output_failed_) return;
  Error e = out_.Write(std::string_view(buffer_, used_));
  used_ = 0;
  if (e) {
    output_failed_ = true;
    // An earlier error, such as a cancellation, is kept rather than replaced by the write error.
    if (ok()) error_ = std::move(e);
  }
}

void Writer::PutEscaped(std::string_view s) {
  rules::Escape(s, [this](std::string_view run) { Put(run); });
}

bool Writer::Enter() {
  if (!ok()) return false;
  // Recording the cancellation makes ok() false, so every later Enter and Put stops at once.
  if (ctx_ && ctx_->Done()) {
    const base::ContextError e = ctx_->Err();
    error_ = Error(e == base::ContextError::kDeadlineExceeded ? Error::Code::kDeadlineExceeded
                                                              : Error::Code::kCanceled,
                   base::ContextErrorText(e));
    return false;
  }
  return true;
}

Writer& Writer::operator<<(const Text& v) {
  PutEscaped(v.value);
  return *this;
}

Writer& Writer::operator<<(const Int& v) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, v.value);
  Put(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
  return *this;
}

Writer& Writer::operator<<(const URL& v) {
  PutEscaped(SanitizeURL(v.value));
  return *this;
}

Writer& Writer::operator<<(const Style& v) {
  const char last = rules::StyleValue(v.value, [this](std::string_view s) { PutEscaped(s); });
  // The semicolon is added only when the escaped style does not already end with one.
  if (!rules::EscapedEndsWithSemicolon(last)) Put(";");
  return *this;
}

Writer& Writer::operator<<(const Classes& v) {
  bool first = true;
  for (auto it = v.parts.begin(); it != v.parts.end(); ++it) {
    // An empty string stands for a class left off (a condition that is false).
    if (it->empty()) continue;
    bool repeated = false;
    // Scans the earlier parts for the same text. For example, {"a", "", "b", "a"} writes "a b".
    for (auto prev = v.parts.begin(); prev != it && !repeated; ++prev) repeated = *prev == *it;
    if (repeated) continue;
    if (!first) Put(" ");
    first = false;
    PutEscaped(*it);
  }
  return *this;
}

Writer& Writer::operator<<(const JSONString& v) {
  rules::JSONString(v.value, [this](std::string_view s) { PutEscaped(s); });
  return *this;
}

Writer& Writer::operator<<(const ScriptCall& v) {
  PutEscaped(v.script().name());
  Put("(");
  WriteJSArgs(v, [this](std::string_view s) { PutEscaped(s); });
  Put(")");
  return *this;
}

void Writer::ScriptDefinitions(std::initializer_list<const Script*> scripts) {
  bool open = false;
  for (const Script* s : scripts) {
    bool written = false;
    // Names are compared by content, so distinct Script objects with equal names count as one.
    for (std::string_view name : scripts_written_) written = written || name == s->name();
    if (written) continue;
    scripts_written_.push_back(s->name());
    // The script element is opened only once a not-yet-written script turns up, so it is never
    // left empty.
    if (!open) Put("<script>");
    open = true;
    Put(s->text());
  }
  if (open) Put("</script>");
}

Error Render(const base::ContextPtr& ctx, Output& out, ComponentRef body,
             const RenderOptions& options) {
  std::unique_ptr<char[]> buffer = Pool().Get();
  Writer w(ctx, out, buffer.get(), options.now.value_or(std::chrono::system_clock::now()));
  // A context that is already done stops the body before anything is written.
  if (w.Enter()) body(w);
  w.Flush();
  Error result = w.error_;
  Pool().Put(std::move(buffer));
  return result;
}

Error RenderToString(const base::ContextPtr& ctx, std::string* target, ComponentRef body,
                     const RenderOptions& options) {
  // StringOutput never fails, so only a cancellation or deadline error can come back.
  StringOutput out(target);
  return Render(ctx, out, body, options);
}

}  // namespace quendra::html
