#include "routes/auth_state.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "util/api_client.h"

namespace quendra::routes {
namespace {

std::mutex g_base_mu;
std::string g_api_base_url(kDefaultAPIBaseURL);

// authMu guards everything below it, and orders the writes and removals of
// the sign-in file. The key itself is held by the backend client, under its
// own lock, which is taken inside authMu and never the other way round.
std::shared_mutex g_auth_mu;
std::shared_ptr<const AuthUser> g_current_user;
bool g_session_loaded = false;
std::string g_latest_client_version;

constexpr std::string_view kSessionFileName = ".sorvane-session.json";

std::string Errno(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + base::ErrnoText(err);
}

// Where the sign-in file lies: its folder ("." for a bare name) and its
// name in it.
struct SessionPlace {
  std::string dir;
  std::string name;
  bool own_folder;  // the sign-in folder, not the current folder of a bare name
};
SessionPlace PlaceOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path, false};
  return {path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1), true};
}

// The sign-in folder, opened as one rule says for reading and writing alike
// (a link at its place is followed only where the link is ours and leads to
// a folder of ours that no one else may write into), so that what a sign-in
// writes is what the next start reads.
base::PrivateFolder OpenSessionFolder(const SessionPlace& place, bool make) {
  return base::OpenPrivateFolder(place.dir, make, base::FolderLink::kFollowOurs);
}

// Group and other lose every right to a sign-in file or folder of ours left
// open by an older version or by hand; ours stay.
void CloseToOthers(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (st.st_mode & 07077) == 0) return;
  if (::fchmod(fd, st.st_mode & 0700) != 0) {
    base::Log("Failed to make {} private: {}", base::LogText(path), base::ErrnoText(errno));
  }
}

// The sign-in file holds the key to the user's account: it is used only when
// no one else could have put it there or changed it. Its folder (see
// OpenSessionFolder) and the file (opened beneath that folder, not through a
// link, and without blocking) must be ours and closed to other writers.
// Anything else is left exactly as it is: not read, not removed, not
// tightened, which would lock a planted file in. Answers false once it has
// logged why nothing was read.
bool ReadSessionFile(const std::string& path, std::string* text) {
  const SessionPlace place = PlaceOf(path);
  const auto not_used = [](const std::string& why) {
    base::Log("Persisted session not used: {}; sign in again", base::LogText(why));
    return false;
  };
  const auto not_found = [](const std::string& why) {
    base::Log("No persisted session found: {}", base::LogText(why));
    return false;
  };

  base::PrivateFolder folder = OpenSessionFolder(place, /*make=*/false);
  if (folder.fault == base::FolderFault::kRefused) return not_used(folder.err.text());
  if (folder.fault == base::FolderFault::kMissing) return not_found(Errno("open", path, ENOENT));
  if (!folder.fd) return not_found(folder.err.text());
  const int dir_fd = folder.fd.Get();

  base::UniqueFd fd(::openat(dir_fd, place.name.c_str(),
                             O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) {
    const int err = errno;
    // Only the sign-in folder is ours to tighten, not the current folder a
    // bare file name lies in.
    if (place.own_folder) CloseToOthers(dir_fd, place.dir);
    if (err == ENOENT) return not_found(Errno("open", path, err));
    // Something stands at the file's place that is no sign-in file: a link
    // (O_NOFOLLOW answers ELOOP), or what cannot be opened as a file (a
    // socket).
    struct stat st {};
    if (::fstatat(dir_fd, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode))
        return not_used("open " + path + ": a symbolic link, not a regular file");
      if (!S_ISREG(st.st_mode)) return not_used("read " + path + ": not a regular file");
    }
    return not_found(Errno("open", path, err));
  }
  const base::FileRules rules{
      .max_bytes = kMaxSessionFileSize, .ours_only = true, .no_other_writers = true};
  base::FileCheck check;
  const base::Error err = base::ReadOpenFile(fd.Get(), path, rules, text, &check);
  if (check.fault == base::FileFault::kNotOurs || check.fault == base::FileFault::kOthersWrite) {
    return not_used(err.text());
  }
  if (place.own_folder) CloseToOthers(dir_fd, place.dir);
  // A pipe or a folder at the file's place.
  if (check.fault == base::FileFault::kNotRegular) return not_used(err.text());
  if (err) return not_found(err.text());
  CloseToOthers(fd.Get(), path);
  return true;
}

// A key that a header cannot carry as it stands would make every backend
// call fail: such a key is no sign-in.
constexpr std::string_view kKeyNotForAHeader =
    "api_key holds a control byte or a blank at either end";

// A text member that may be missing or null; false when of another type.
bool TextMember(const nlohmann::json& obj, const char* key, std::string* out, std::string* err) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) {
    *err = std::string("json: cannot unmarshal ") + it->type_name() + " into field \"" + key +
           "\" of type string";
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

struct PersistedSession {
  std::string api_key;
  std::shared_ptr<const AuthUser> user;
};

std::optional<PersistedSession> DecodeSession(const std::string& text, std::string* err) {
  auto parsed = base::Parse(text, err);
  if (!parsed) return std::nullopt;
  PersistedSession s;
  if (parsed->is_null()) return s;
  if (!parsed->is_object()) {
    *err =
        std::string("json: cannot unmarshal ") + parsed->type_name() + " into the session record";
    return std::nullopt;
  }
  if (!TextMember(*parsed, "api_key", &s.api_key, err)) return std::nullopt;
  auto it = parsed->find("user");
  if (it != parsed->end() && !it->is_null()) {
    if (!it->is_object()) {
      *err = std::string("json: cannot unmarshal ") + it->type_name() + " into field \"user\"";
      return std::nullopt;
    }
    AuthUser u;
    if (!TextMember(*it, "id", &u.ID, err) || !TextMember(*it, "email", &u.Email, err) ||
        !TextMember(*it, "name", &u.Name, err)) {
      return std::nullopt;
    }
    s.user = std::make_shared<const AuthUser>(std::move(u));
  }
  return s;
}

std::string EncodeSession(const std::string& key, const std::shared_ptr<const AuthUser>& user) {
  nlohmann::ordered_json j;
  j["api_key"] = key;
  if (user) {
    nlohmann::ordered_json u;
    u["id"] = user->ID;
    u["email"] = user->Email;
    u["name"] = user->Name;
    j["user"] = std::move(u);
  } else {
    j["user"] = nullptr;
  }
  return base::MarshalIndent(j, "  ");
}

// Temporary files left by a write that never finished (the process died
// half-way) hold a key too: they go with the file.
void RemoveStaleTemporaries(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string prefix = std::string(kSessionFileName) + ".tmp-";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0) ::unlink(it->path().c_str());
  }
}

// Called with authMu held for writing, so that a removal never races a
// newer sign-in's write of the file.
void RemoveSessionFileLocked() {
  const std::string path = getSessionFilePath();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    base::Log("Failed to remove session file: {}", Errno("remove", path, errno));
  }
  RemoveStaleTemporaries(path);
}

}  // namespace

std::string apiBaseURL() {
  std::lock_guard lock(g_base_mu);
  return g_api_base_url;
}

void SetAPIBaseURL(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  std::lock_guard lock(g_base_mu);
  g_api_base_url = std::string(url);
}

std::string GetAPIKey() { return util::GetGlobalAPIKey(); }

std::shared_ptr<const AuthUser> GetCurrentUser() {
  std::shared_lock lock(g_auth_mu);
  return g_current_user;
}

void SetCurrentUser(std::shared_ptr<const AuthUser> user) {
  std::unique_lock lock(g_auth_mu);
  g_current_user = std::move(user);
}

bool IsAuthenticated() { return !GetAPIKey().empty(); }

bool KeyFitsAHeader(std::string_view key) {
  if (!key.empty() && (key.front() == ' ' || key.back() == ' ')) return false;
  return std::none_of(key.begin(), key.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

std::string GetLatestClientVersion() {
  std::shared_lock lock(g_auth_mu);
  return g_latest_client_version;
}

void SetLatestClientVersion(std::string version) {
  std::unique_lock lock(g_auth_mu);
  g_latest_client_version = std::move(version);
}

std::string getSessionFilePath() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::string(kSessionFileName);
  std::string h(home);
  if (h.back() != '/') h += '/';
  return h + ".config/sorvane/" + std::string(kSessionFileName);
}

void LoadPersistedSession() {
  std::unique_lock lock(g_auth_mu);
  if (g_session_loaded) return;
  g_session_loaded = true;

  std::string text;
  if (!ReadSessionFile(getSessionFilePath(), &text)) return;
  std::string err;
  auto session = DecodeSession(text, &err);
  if (!session) {
    base::Log("Failed to parse persisted session: {}", base::LogText(err));
    return;
  }
  if (session->api_key.empty()) return;
  if (!KeyFitsAHeader(session->api_key)) {
    base::Log("Failed to parse persisted session: {}", kKeyNotForAHeader);
    return;
  }
  g_current_user = session->user;
  util::SetGlobalAPIKey(session->api_key);
  base::Log("Restored session for {}", base::LogText(session->user ? session->user->Email : ""));
}

void persistSession() {
  // Held through the write: writers and removers of the file take turns, and
  // a ClearSession for an older key cannot remove what this sign-in writes.
  std::unique_lock lock(g_auth_mu);
  const std::string text = EncodeSession(util::GetGlobalAPIKey(), g_current_user);
  const std::string path = getSessionFilePath();
  const SessionPlace place = PlaceOf(path);
  base::Error err;
  if (place.own_folder) {
    base::PrivateFolder folder = OpenSessionFolder(place, /*make=*/true);
    if (!folder.fd) {
      base::Log(
          "Failed to create config dir: {}{}", base::LogText(folder.err.text()),
          folder.fault == base::FolderFault::kRefused ? "; the sign-in is not written there" : "");
      return;
    }
    // A temporary file of mode 0600 beside it, renamed over it: never a torn
    // file, and never written through whatever stood at its place.
    err = base::ReplaceFileAt(folder.fd.Get(), place.name, path, text, /*sync=*/true);
  } else {
    err = base::ReplaceFile(path, text, /*sync=*/true);
  }
  if (err) {
    base::Log("Failed to persist session: {}", base::LogText(err.text()));
    return;
  }
  RemoveStaleTemporaries(path);
  base::Log("Session persisted to {}", path);
}

void clearPersistedSession() {
  std::unique_lock lock(g_auth_mu);
  RemoveSessionFileLocked();
}

void ClearSession(const std::string& refused_key) {
  std::unique_lock lock(g_auth_mu);
  // Compared and emptied in one step: a sign-in whose key lands first is
  // never undone, one that lands after finds the key empty and fills it.
  if (!util::ClearGlobalAPIKeyIf(refused_key)) {
    base::Log("Session kept: the refused key is no longer the signed-in one");
    return;
  }
  g_current_user.reset();
  RemoveSessionFileLocked();
  lock.unlock();
  base::Log("Session cleared due to API error");
}

void ResetAuthStateForTest() {
  std::unique_lock lock(g_auth_mu);
  g_current_user.reset();
  g_session_loaded = false;
  g_latest_client_version.clear();
  util::SetGlobalAPIKey("");
}

}  // namespace quendra::routes
