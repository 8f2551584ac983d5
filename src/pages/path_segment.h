#pragma once
// Call ids go into paths ("/calls/" + id). An id is written as one
// percent-encoded path segment, so that "/", "?", "#" or ".." inside it can
// never reach another route.

#include <string>
#include <string_view>

namespace quendra::pages {

// Every byte except the unreserved A-Z a-z 0-9 - . _ ~ becomes %XX; an id
// that is exactly "." or ".." has its dots encoded too, so that it is not
// read as a dot segment. (A browser resolves "%2E%2E" like ".." all the
// same; the backend client sends such paths as written.)
std::string PathSegment(std::string_view id);

}  // namespace quendra::pages
