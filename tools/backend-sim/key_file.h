#pragma once
// The keys a simulator issued, kept in a file so that a restarted simulator
// (or another one started beside it on the same file) still accepts the key
// a program saved from an earlier sign-in.
//
// The file is one JSON object, {"keys": ["sim-key-...", ...]}, oldest first.
// It is read like any file from outside: a regular file of our own user, no
// link at its last component, at most kMaxKeyFileBytes; entries that are not
// short texts are skipped, and only the newest kMaxKeys are kept.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace quendra::backendsim {

inline constexpr size_t kMaxKeys = 256;
inline constexpr size_t kMaxKeyBytes = 200;
inline constexpr size_t kMaxKeyFileBytes = 64 * 1024;
// How long a sign-in waits for another simulator's turn at the file, and how
// often it looks again; after that the key is not kept in the file.
inline constexpr std::chrono::milliseconds kLockWait{2000};
inline constexpr std::chrono::milliseconds kLockPoll{20};

// The keys in the file, oldest first; none and no error when it does not
// exist. On an error (unreadable, too large, not the format) the answer is
// empty and *err says why.
std::vector<std::string> ReadKeyFile(const std::string& path, std::string* err);

// Adds `key` to the file under an exclusive lock (PATH.lock, waited for at
// most kLockWait), keeping what other simulators added, and replaces the
// file in one rename (mode 0600). Answers "" or why it failed. Whatever lies at the path and is not
// a key file of ours (a link, a FIFO, too large, not the format, another user's) is first renamed
// to PATH.damaged-<UTC time> beside it, with a log line, and a fresh file is started; a file the
// system fails to read is left as it is and the key is not kept.
std::string AddToKeyFile(const std::string& path, const std::string& key);

}  // namespace quendra::backendsim
