// Header fields: names, values and the ordered, case-insensitive set of them.
#include <algorithm>

#include "base/log.h"
#include "base/strings.h"
#include "server/http.h"
#include "server/internal.h"

namespace quendra::server {
bool ValidHeaderName(std::string_view name) { return IsToken(name); }

bool ValidHeaderValue(std::string_view value) { return !base::HasLineBreakOrNul(value); }

std::string CanonicalHeaderKey(std::string_view name) {
  // A non-token name comes back unchanged. Set and Add refuse such names before they reach this.
  if (!IsToken(name)) return std::string(name);
  return base::CanonicalHeaderName(name);
}

// This is a linear scan in arrival order. The first entry whose name matches without regard to
// case wins.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& e) { return EqualFold(e.first, name); });
}

// Validation comes before Del, so a refused Set leaves the old values in place.
bool Headers::Set(std::string_view name, std::string_view value) {
  if (!ValidHeaderName(name) || !ValidHeaderValue(value)) {
    base::Log("[server] refused header \"{}\": not a token, or CR, LF or NUL in it or its value",
              Printable(name));
    return false;
  }
  Del(name);
  // The new value goes to the end, not to the position of the values it replaced.
  entries_.emplace_back(CanonicalHeaderKey(name), std::string(value));
  return true;
}

// There is no check for duplicates: each call adds one more entry.
bool Headers::Add(std::string_view name, std::string_view value) {
  if (!ValidHeaderName(name) || !ValidHeaderValue(value)) {
    base::Log("[server] refused header \"{}\": not a token, or CR, LF or NUL in it or its value",
              Printable(name));
    return false;
  }
  entries_.emplace_back(CanonicalHeaderKey(name), std::string(value));
  return true;
}

void Headers::Del(std::string_view name) {
  // remove_if keeps the remaining entries in their order. Deleting an absent name changes nothing.
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const auto& e) { return EqualFold(e.first, name); }),
                 entries_.end());
}

}  // namespace quendra::server
