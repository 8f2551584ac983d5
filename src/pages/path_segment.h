#pragma once
// Call ids go into paths ("/calls/" + id). An id is written as one
// percent-encoded path segment, so that "/", "?", "#" or ".." inside it can
// never reach another route.

#include <string>
#include <string_view>

namespace quendra::pages {

// Every byte except the unreserved A-Z a-z 0-9 - . _ ~ becomes %XX. An id of
// exactly "." or ".." is still a dot segment to a browser; backend ids never
// are.
std::string PathSegment(std::string_view id);

}  // namespace quendra::pages
