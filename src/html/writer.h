#pragma once
// The streaming component writer.
//
// A component is a plain function `void F(html::Writer& w, args...)`. Literal
// markup goes in with `w << "<div>"` (html::Lit, compile-time text only);
// every computed value goes in through one of the value wrappers below, each
// of which applies its escaping rule:
//
//   w << "<p title=\"" << html::Text(name) << "\">" << html::Int(n) << "</p>";
//
// A std::string, a const char* or any other run-time text has no operator<<,
// so it cannot reach the output unescaped.
//
// html::Render runs one top-level render: it takes a 4096-byte buffer from a
// shared pool, gives the component a Writer over it, flushes it to the Output
// at the end and answers the first error (cancellation or write failure).
// Nested components write into the same Writer.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "html/escape.h"
#include "html/lit.h"

namespace quendra::html {

// The error value of a render.
class Error {
 public:
  enum class Code { kNone, kCanceled, kDeadlineExceeded, kWrite };

  Error() = default;
  Error(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  explicit operator bool() const { return code_ != Code::kNone; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  Code code_ = Code::kNone;
  std::string message_;
};

// Where a render's bytes go (a response body, a string, ...).
class Output {
 public:
  virtual ~Output() = default;
  // Writes all of `data` or answers an error.
  virtual Error Write(std::string_view data) = 0;
};

// Appends to a string owned by the caller.
class StringOutput final : public Output {
 public:
  explicit StringOutput(std::string* target) : target_(target) {}
  Error Write(std::string_view data) override {
    target_->append(data);
    return {};
  }

 private:
  std::string* target_;
};

class Writer;

// A non-owning reference to a callable that writes markup: a component with
// its arguments bound, or a child handed to a layout. No allocation.
class ComponentRef {
 public:
  ComponentRef() = default;
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, ComponentRef> &&
           std::is_invocable_v<const F&, Writer&> && !std::is_function_v<F>)
      ComponentRef(const F& f)  // NOLINT: implicit so that lambdas pass directly
      : object_(&f), call_([](const void* o, Writer& w) { (*static_cast<const F*>(o))(w); }) {}

  explicit operator bool() const { return call_ != nullptr; }
  void operator()(Writer& w) const {
    if (call_ != nullptr) call_(object_, w);
  }

 private:
  const void* object_ = nullptr;
  void (*call_)(const void*, Writer&) = nullptr;
};

// A script component: a named JavaScript function definition, written once
// per render before the first element that calls it. Both parts are literal.
class Script {
 public:
  consteval Script(Lit name, Lit function_text)
      : name_(CheckedName(name.view())), text_(function_text.view()) {}

  constexpr std::string_view name() const { return name_; }
  constexpr std::string_view text() const { return text_; }

 private:
  static consteval std::string_view CheckedName(std::string_view name);

  std::string_view name_;
  std::string_view text_;
};

// One argument of a script call: a JSON string or a JSON integer.
class JSArg {
 public:
  JSArg() = default;
  JSArg(std::string_view text) : text_(text), is_text_(true) {}    // NOLINT
  JSArg(const std::string& text) : text_(text), is_text_(true) {}  // NOLINT
  JSArg(const char* text) : text_(text), is_text_(true) {}         // NOLINT
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
      JSArg(I number)
      : number_(static_cast<int64_t>(number)) {}  // NOLINT

  bool is_text() const { return is_text_; }
  std::string_view text() const { return text_; }
  int64_t number() const { return number_; }

 private:
  std::string_view text_;
  int64_t number_ = 0;
  bool is_text_ = false;
};

// The inline call form of a script (for use inside a script element):
// name(arg,...) with JSON arguments, not HTML-escaped.
std::string InlineCall(const Script& script, std::initializer_list<JSArg> args);

// ---- value wrappers: the only ways a computed value reaches the output ----

// Text or attribute value, five-character escape.
struct Text {
  explicit Text(std::string_view v) : value(v) {}
  std::string_view value;
};
// A decimal integer (digits and a sign need no escaping).
struct Int {
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) explicit Int(I v)
      : value(static_cast<int64_t>(v)) {}
  int64_t value;
};
// A link target: sanitised, then escaped.
struct URL {
  explicit URL(std::string_view v) : value(v) {}
  std::string_view value;
};
// A style attribute value: the style rule, escaped, closing semicolon.
struct Style {
  explicit Style(std::string_view v) : value(v) {}
  std::string_view value;
};
// A class attribute computed from several class strings: in order, repeats
// and empty strings left out, joined by single blanks, escaped.
struct Classes {
  Classes(std::initializer_list<std::string_view> v) : parts(v) {}
  std::initializer_list<std::string_view> parts;
};
// A JSON string in an attribute: JSON-encoded, then escaped.
struct JSONString {
  explicit JSONString(std::string_view v) : value(v) {}
  std::string_view value;
};
// The attribute call form of a script: escaped name, "(", JSON arguments
// each escaped, separated by commas, ")".
// Holds its arguments (views of the caller's text), so it can be returned.
class ScriptCall {
 public:
  static constexpr std::size_t kMaxArgs = 4;
  template <class... Args>
  explicit ScriptCall(const Script& s, const Args&... args)
      : script_(&s), args_{JSArg(args)...}, count_(sizeof...(Args)) {
    static_assert(sizeof...(Args) <= kMaxArgs, "too many script arguments");
  }

  const Script& script() const { return *script_; }
  const JSArg* begin() const { return args_.data(); }
  const JSArg* end() const { return args_.data() + count_; }

 private:
  const Script* script_;
  std::array<JSArg, kMaxArgs> args_{};
  std::size_t count_ = 0;
};

struct RenderOptions {
  // The wall-clock time the render reports through Writer::Now (relative
  // times); the system clock at the start of the render when unset.
  std::optional<std::chrono::system_clock::time_point> now;
};

class Writer {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Writer& operator<<(Lit markup) {
    Put(markup.view());
    return *this;
  }
  Writer& operator<<(const Text& v);
  Writer& operator<<(const Int& v);
  Writer& operator<<(const URL& v);
  Writer& operator<<(const Style& v);
  Writer& operator<<(const Classes& v);
  Writer& operator<<(const JSONString& v);
  Writer& operator<<(const ScriptCall& v);

  // Writes, in one script element, the definitions of those scripts whose
  // names have not been written in this render, and records them. Writes
  // nothing when all of them have been.
  void ScriptDefinitions(std::initializer_list<const Script*> scripts);

  // Called first by every component: false when the render has stopped (an
  // earlier error, or the cancellation signal has fired, which is recorded).
  bool Enter();
  bool ok() const { return error_.code() == Error::Code::kNone; }
  const Error& error() const { return error_; }

  // The render's wall-clock time (see RenderOptions).
  std::chrono::system_clock::time_point Now() const { return now_; }

  // Runs `layout` with `child` as the render's child component.
  template <class Layout, class Child>
  void WithChild(const Child& child, const Layout& layout) {
    ComponentRef saved = child_;
    child_ = ComponentRef(child);
    layout(*this);
    child_ = saved;
  }
  // Takes the child out of the render, so that components nested inside it
  // see none. Empty when there is none (it then writes nothing).
  ComponentRef TakeChild() { return std::exchange(child_, ComponentRef()); }

 private:
  friend Error Render(const base::ContextPtr& ctx, Output& out, ComponentRef body,
                      const RenderOptions& options);

  Writer(const base::ContextPtr& ctx, Output& out, char* buffer,
         std::chrono::system_clock::time_point now);

  void Put(std::string_view s) {
    if (!ok()) return;
    if (s.size() <= kBufferSize - used_) {
      std::memcpy(buffer_ + used_, s.data(), s.size());
      used_ += s.size();
      return;
    }
    PutSlow(s);
  }
  void PutSlow(std::string_view s);
  void PutEscaped(std::string_view s);
  void Flush();

  const base::ContextPtr& ctx_;
  Output& out_;
  char* buffer_;
  std::size_t used_ = 0;
  Error error_;
  bool output_failed_ = false;
  std::chrono::system_clock::time_point now_;
  ComponentRef child_;
  // Script names written in this render; a handful per page.
  std::vector<std::string_view> scripts_written_;
};

// Runs one top-level render of `body` into `out`.
Error Render(const base::ContextPtr& ctx, Output& out, ComponentRef body,
             const RenderOptions& options = {});

// Renders into a string (fragments pushed in one piece); answers the error.
Error RenderToString(const base::ContextPtr& ctx, std::string* target, ComponentRef body,
                     const RenderOptions& options = {});

// An owning component value: a callable with its arguments bound, rendered
// later, any number of times.
class Component {
 public:
  Component() = default;
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, Component> &&
           std::is_invocable_v<const F&, Writer&>) explicit Component(F f)
      : impl_(std::make_shared<Impl<F>>(std::move(f))) {}

  void operator()(Writer& w) const {
    if (impl_) impl_->Write(w);
  }
  Error Render(const base::ContextPtr& ctx, Output& out, const RenderOptions& options = {}) const {
    return html::Render(ctx, out, *this, options);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Write(Writer& w) const = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : fn(std::move(f)) {}
    void Write(Writer& w) const override { fn(w); }
    F fn;
  };
  std::shared_ptr<const Base> impl_;
};

consteval std::string_view Script::CheckedName(std::string_view name) {
  return IsValidJSFunctionName(name) ? name : kInvalidJSFunctionName;
}

}  // namespace quendra::html
