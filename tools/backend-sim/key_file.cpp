#include "key_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/unique_fd.h"

namespace quendra::backendsim {
namespace {

std::string Failed(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + base::ErrnoText(err);
}

// Why a file of ours was refused, in the simulator's words.
std::string CheckText(const std::string& path, const base::FileCheck& check, const base::Error& e) {
  switch (check.fault) {
    case base::FileFault::kNotRegular: return path + ": not a regular file";
    case base::FileFault::kNotOurs: return path + ": owned by another user";
    default: return e.text();
  }
}

enum class Found {
  kKeys,     // a sound key file
  kMissing,  // nothing at the path
  kDamaged,  // something there that is not a key file of ours
  kFailed,   // the system failed us (no descriptor, no permission, ...)
};

// Opens without following a link at the last component and without blocking
// on a FIFO, and checks the descriptor it reads: only a regular file of our
// own user is read.
Found ReadBounded(const std::string& path, std::string* out, std::string* err) {
  base::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) {
    const int e = errno;
    if (e == ENOENT) return Found::kMissing;
    *err = Failed("open", path, e);
    // ELOOP: a link at the path; ENXIO: a socket or a device without a driver.
    if (e == ELOOP) *err = path + ": a symbolic link, not a regular file";
    return e == ELOOP || e == ENXIO ? Found::kDamaged : Found::kFailed;
  }
  // A regular file of ours that cannot be read whole within the bound (too
  // large, or failing to read) holds no keys we can use.
  base::FileCheck check;
  const base::Error e = base::ReadOpenFile(
      fd.Get(), path, {.max_bytes = kMaxKeyFileBytes, .ours_only = true}, out, &check);
  if (!e) return Found::kKeys;
  *err = CheckText(path, check, e);
  return check.fault == base::FileFault::kStat ? Found::kFailed : Found::kDamaged;
}

void KeepNewest(std::vector<std::string>* keys) {
  if (keys->size() > kMaxKeys)
    keys->erase(keys->begin(), keys->end() - static_cast<std::ptrdiff_t>(kMaxKeys));
}

bool Decode(const std::string& text, const std::string& path, std::vector<std::string>* keys,
            std::string* err) {
  std::string perr;
  auto j = base::Parse(text, &perr);
  if (!j || !j->is_object() || !j->contains("keys") || !(*j)["keys"].is_array()) {
    *err = path + ": not a key file" + (perr.empty() ? "" : ": " + perr);
    return false;
  }
  for (const auto& k : (*j)["keys"]) {
    if (!k.is_string()) continue;
    const std::string& s = k.get_ref<const std::string&>();
    if (s.empty() || s.size() > kMaxKeyBytes) continue;
    keys->push_back(s);
  }
  KeepNewest(keys);
  return true;
}

Found Load(const std::string& path, std::vector<std::string>* keys, std::string* err) {
  std::string text;
  const Found found = ReadBounded(path, &text, err);
  if (found != Found::kKeys) return found;
  return Decode(text, path, keys, err) ? Found::kKeys : Found::kDamaged;
}

// Moves whatever is at `path` (a file, a link, a FIFO) to a fresh name
// beside it, PATH.damaged-<UTC time>[-N], without replacing anything there:
// its bytes stay for a person to look at. Answers "" or why it failed.
std::string SetAside(const std::string& path, std::string* aside) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string base_name = path + ".damaged-" + stamp;
  for (int n = 1; n <= 100; ++n) {
    *aside = n == 1 ? base_name : base_name + "-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside->c_str(), RENAME_NOREPLACE) == 0)
      return "";
    if (errno != EEXIST) return Failed("rename", path, errno);
  }
  return "rename " + path + ": too many set-aside files named " + base_name;
}

// Takes the exclusive lock on `lock_path` into *fd. The lock file sits where
// other users may write (a shared folder such as /tmp): it is opened without
// following a link and without blocking, must be a regular file of our own
// user, and is waited for at most kLockWait, so that another process holding
// it cannot hold up a sign-in. Answers "" or why the lock was not taken.
std::string TakeLock(const std::string& lock_path, base::UniqueFd* fd) {
  base::UniqueFd lock(::open(
      lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (!lock) return Failed("open", lock_path, errno);
  base::FileCheck check;
  if (base::Error e = base::CheckOpenFile(lock.Get(), lock_path, {.ours_only = true}, &check)) {
    return CheckText(lock_path, check, e);
  }
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  while (::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Failed("lock", lock_path, errno);
    if (std::chrono::steady_clock::now() >= deadline) {
      return "lock " + lock_path + ": still held by another process after " +
             std::to_string(
                 std::chrono::duration_cast<std::chrono::milliseconds>(kLockWait).count()) +
             " ms";
    }
    std::this_thread::sleep_for(kLockPoll);
  }
  *fd = std::move(lock);
  return "";
}

}  // namespace

std::vector<std::string> ReadKeyFile(const std::string& path, std::string* err) {
  std::vector<std::string> keys;
  if (Load(path, &keys, err) != Found::kKeys) keys.clear();
  return keys;
}

std::string AddToKeyFile(const std::string& path, const std::string& key) {
  // Simulators sharing the file take turns: a read-merge-write of one never
  // loses a key another has just written.
  const std::string lock_path = path + ".lock";
  base::UniqueFd lock;
  if (std::string err = TakeLock(lock_path, &lock); !err.empty()) return err;
  std::vector<std::string> keys;
  std::string err;
  switch (Load(path, &keys, &err)) {
    case Found::kKeys:
    case Found::kMissing: break;
    case Found::kFailed:
      // It may hold good keys we just cannot read now: leave it be.
      return err;
    case Found::kDamaged: {
      // Writing over it would lose whatever it held; a fresh file starts
      // beside the damaged one.
      keys.clear();
      std::string aside;
      if (std::string e = SetAside(path, &aside); !e.empty()) return err + "; not set aside: " + e;
      base::Log("[backend-sim] Key file set aside as {}: {}", base::LogText(aside),
                base::LogText(err));
      break;
    }
  }
  keys.erase(std::remove(keys.begin(), keys.end(), key), keys.end());
  keys.push_back(key);
  KeepNewest(&keys);
  nlohmann::ordered_json j;
  j["keys"] = keys;
  return base::ReplaceFile(path, base::Marshal(j) + "\n", /*sync=*/false).text();
}

}  // namespace quendra::backendsim
