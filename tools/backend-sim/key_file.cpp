#include "key_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/unique_fd.h"

namespace quendra::backendsim {
namespace {

std::string Failed(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + base::ErrnoText(err);
}

// Reads without following a link at the last component and without
// blocking on a FIFO; only a regular file of our own user is read.
std::string ReadBounded(const std::string& path, std::string* out, bool* missing) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      *missing = true;
      return "";
    }
    return Failed("stat", path, errno);
  }
  if (st.st_uid != ::geteuid()) return path + ": owned by another user";
  return base::ReadRegularFile(path, kMaxKeyFileBytes, out, base::LinkAtPlace::kRefuse);
}

void KeepNewest(std::vector<std::string>* keys) {
  if (keys->size() > kMaxKeys) keys->erase(keys->begin(), keys->end() - static_cast<std::ptrdiff_t>(kMaxKeys));
}

std::vector<std::string> Decode(const std::string& text, const std::string& path, std::string* err) {
  std::string perr;
  auto j = base::Parse(text, &perr);
  if (!j || !j->is_object() || !j->contains("keys") || !(*j)["keys"].is_array()) {
    *err = path + ": not a key file" + (perr.empty() ? "" : ": " + perr);
    return {};
  }
  std::vector<std::string> keys;
  for (const auto& k : (*j)["keys"]) {
    if (!k.is_string()) continue;
    const std::string& s = k.get_ref<const std::string&>();
    if (s.empty() || s.size() > kMaxKeyBytes) continue;
    keys.push_back(s);
  }
  KeepNewest(&keys);
  return keys;
}

}  // namespace

std::vector<std::string> ReadKeyFile(const std::string& path, std::string* err) {
  std::string text;
  bool missing = false;
  if (std::string e = ReadBounded(path, &text, &missing); !e.empty()) {
    *err = e;
    return {};
  }
  if (missing) return {};
  return Decode(text, path, err);
}

std::string AddToKeyFile(const std::string& path, const std::string& key) {
  // Simulators sharing the file take turns: a read-merge-write of one never
  // loses a key another has just written.
  const std::string lock_path = path + ".lock";
  base::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return Failed("open", lock_path, errno);
  while (::flock(lock.Get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Failed("lock", lock_path, errno);
  }
  std::string ignored;
  std::vector<std::string> keys = ReadKeyFile(path, &ignored);
  keys.erase(std::remove(keys.begin(), keys.end(), key), keys.end());
  keys.push_back(key);
  KeepNewest(&keys);
  nlohmann::ordered_json j;
  j["keys"] = keys;
  return base::ReplaceFile(path, base::Marshal(j) + "\n", /*sync=*/false);
}

}  // namespace quendra::backendsim
