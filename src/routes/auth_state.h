#pragma once
// Who is signed in: the user's backend key (held once, by the backend
// client) and profile (behind this state's read-write lock), kept in a small
// file in the user's home folder so that the sign-in survives a restart, and
// forgotten when the backend refuses the key.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "routes/api_base.h"

namespace quendra::routes {

// The signed-in user. Never changed once stored, so a reader may keep it.
struct AuthUser {
  std::string ID;
  std::string Email;
  std::string Name;
};

// The signed-in user's key, "" when nobody is signed in. It is held once, by
// the backend client (util::SetGlobalAPIKey writes it); this reads it.
std::string GetAPIKey();
std::shared_ptr<const AuthUser> GetCurrentUser();
void SetCurrentUser(std::shared_ptr<const AuthUser> user);
bool IsAuthenticated();

// The newest client version known (for the update notice); "" when unknown.
std::string GetLatestClientVersion();
void SetLatestClientVersion(std::string version);

// Whether `key` reaches the backend byte for byte in the Authorization
// header: no control byte (a tab included) and no blank at either end, which
// the header's reader would strip. A key that does not is no sign-in.
bool KeyFitsAHeader(std::string_view key);

// A sign-in file larger than this is not read.
inline constexpr std::size_t kMaxSessionFileSize = 64 * 1024;

// HOME/.config/sorvane/.sorvane-session.json, or the bare file name (in the
// current folder) when HOME is unset or empty.
std::string getSessionFilePath();

// Restores key and profile from the sign-in file, at most once per process;
// a missing, unreadable, oversized or malformed file changes nothing.
void LoadPersistedSession();
// Writes the held key and profile to the sign-in file: a temporary file of
// mode 0600 beside it, renamed over it, so that a failed write never leaves
// a torn file behind. Failures are only logged.
void persistSession();
// Removes the sign-in file, and any temporary file a write that died
// half-way left beside it; a missing file is no error.
void clearPersistedSession();
// After the backend refused `refused_key` (the key the failing request
// carried): forgets the key, the profile and the file, but only while the
// held key is still that key, so that a sign-in made while the request was
// under way stands.
void ClearSession(const std::string& refused_key);

// For tests: back to the state of a fresh process.
void ResetAuthStateForTest();

}  // namespace quendra::routes
