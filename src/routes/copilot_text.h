#pragma once
// Lower-casing of text people type, for the copilot page state and the
// sign-in form.

#include <cstddef>
#include <string>
#include <string_view>

namespace quendra::routes {

// Unicode's full lower-case mapping of the text, the same in every locale
// (prompt matching and the sign-in form's e-mail address). Bytes that are
// not UTF-8 are kept as they are.
std::string LowerText(std::string_view s);

}  // namespace quendra::routes
