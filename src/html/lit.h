#pragma once
// Literal markup. The constructors are consteval, so a Lit can only be made
// from text known at compile time: computed text has no way into the output
// except through the escaping operations of html::Writer.

#include <cstddef>
#include <string_view>

namespace quendra::html {

class Lit {
 public:
  // Every character is read during constant evaluation; this rejects arrays
  // whose contents may change at run time (a non-const global, say), which a
  // bare pointer-and-length capture would let through.
  template <std::size_t N>
  consteval Lit(const char (&text)[N]) : view_(text, N - 1) {  // NOLINT: implicit by design
    Check(view_);
    if (text[N - 1] != '\0') throw "literal markup must be a string literal";
  }

  // For constexpr text produced at build time (embedded page scripts).
  consteval explicit Lit(std::string_view text) : view_(text) { Check(view_); }

  constexpr std::string_view view() const { return view_; }

 private:
  static consteval void Check(std::string_view text) {
    for (char c : text) {
      if (c == '\0') throw "literal markup must not hold a NUL character";
    }
  }

  std::string_view view_;
};

}  // namespace quendra::html
