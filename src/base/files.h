#pragma once
// Small files at places that a user or another program controls (the
// configuration, the sign-in file, a recording on the Desktop): read without
// ever blocking and only when they are regular files; written through a
// private temporary file that is renamed over the place, so that whatever
// stood there (a link, a pipe) is replaced and never written through.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "base/error.h"
#include "base/unique_fd.h"

namespace quendra::base {

enum class LinkAtPlace {
  kFollow,  // a symbolic link at the path itself is read through
  kRefuse,  // ... or refused
};

// What a file must be to be read.
struct FileRules {
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  bool ours_only = false;         // owned by the effective user
  bool no_other_writers = false;  // no write bit for group or others
};

// What checking an open file found wrong, for callers that answer each case
// in words of their own; the error's text says it for a log.
enum class FileFault {
  kNone,
  kStat,         // "stat PATH: reason"
  kNotRegular,   // "read PATH: not a regular file"
  kNotOurs,      // "read PATH: owned by another user"
  kOthersWrite,  // "read PATH: writable by other users"
  kTooLarge,     // "read PATH: file larger than N bytes"
  kRead,         // "read PATH: reason"
};

// The file an open descriptor was found to be.
struct FileCheck {
  FileFault fault = FileFault::kNone;
  std::uint64_t size = 0;  // its size when checked
  std::chrono::system_clock::time_point modified;
  // Which file it was and when its inode last changed (st_dev, st_ino,
  // st_ctim), for a caller that keeps what it read and must know whether
  // the file at a name is still that one, as it was.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::chrono::system_clock::time_point changed;
};

// Fills `check` with what `st` tells of the file (its fault stays as it is).
void NoteStat(const struct stat& st, FileCheck* check);

// Checks the open `fd` (at `path`, for messages) against `rules`: a regular
// file, ours when asked, of at most `max_bytes` as it stands. Errs with the
// fault's text above; `*check` (when given) says which and what was seen.
Error CheckOpenFile(int fd, const std::string& path, const FileRules& rules,
                    FileCheck* check = nullptr);

// The one reader of such files, for a caller that opened `fd` itself (as it
// needed: non-blocking, beneath a folder, not through a link): checks it as
// CheckOpenFile does, then reads it whole into `out`. A file that grows past
// `max_bytes` while read is refused as too large.
Error ReadOpenFile(int fd, const std::string& path, const FileRules& rules, std::string* out,
                   FileCheck* check = nullptr);

// Up to `n` bytes of the checked `fd` at `offset` into `dst`, for a caller
// that reads a file in parts; `*got` says how many came (fewer only at the
// end of the file). Errs with "read PATH: reason".
Error ReadOpenFileAt(int fd, const std::string& path, std::uint64_t offset, char* dst,
                     std::size_t n, std::size_t* got);

// Opens `path` non-blocking, so that a FIFO or a device there cannot hold
// the caller, and reads it with ReadOpenFile (at most `max_bytes`). Besides
// ReadOpenFile's errors: "open PATH: reason", and with kRefuse "open PATH:
// a symbolic link, not a regular file".
Error ReadRegularFile(const std::string& path, std::size_t max_bytes, std::string* out,
                      LinkAtPlace links = LinkAtPlace::kFollow);

// Writes `data` to a fresh file of mode 0600 named PATH.tmp-XXXXXX beside
// `path` and renames it over `path`: readers see the old content or the new,
// never a part, and a failed write removes its temporary file. The folder
// must exist. `sync` puts the data on disk before the rename (worth it for a
// small file that matters, not for a large diagnostic one). Errs with "open
// PATH: reason", "write PATH: ...", "rename PATH: ..." and the like.
Error ReplaceFile(const std::string& path, std::string_view data, bool sync);

// ReplaceFile for the file `name` in the open folder `dir_fd` (`path` names
// it in messages): the temporary file and the rename stay in that folder,
// whatever happens to the names leading to it meanwhile.
Error ReplaceFileAt(int dir_fd, const std::string& name, const std::string& path,
                    std::string_view data, bool sync);

// Creates a fresh file of mode 0600 named PATH.tmp-XXXXXX beside `path` and
// sets `*tmp` to its name. Answers the descriptor, or an empty one with
// `*err` set ("open PATH: reason").
UniqueFd CreateFileBeside(const std::string& path, std::string* tmp, Error* err);

// How a private folder's own place may hold a symbolic link.
enum class FolderLink {
  kRefuse,  // never followed: "PATH: a symbolic link, not a folder"
  // Followed where the link is ours (so we, or a program of ours such as a
  // dotfile manager, chose where it leads) and leads straight to a folder of
  // ours that no one else may write into. A link to another link is
  // refused: the second one could be anyone's.
  kFollowOurs,
};

// What opening a private folder met, for callers that answer a refusal in
// words other than a failure's; the error's text says it for a log.
enum class FolderFault {
  kNone,
  kMissing,  // nothing at the place or on the way to it: "open PATH: reason"
  kFailed,   // the system failed a step: "open|mkdir|chmod|readlink PATH: reason"
  // Something is there that is not to be used: "PATH: not a folder", "PATH:
  // owned by another user", "PATH: writable by other users", "PATH: a
  // symbolic link, not a folder", "PATH: a symbolic link of another user",
  // or, for what a link leads to, "PATH (a symbolic link to TARGET): why".
  kRefused,
};

struct PrivateFolder {
  UniqueFd fd;  // the open folder; empty unless fault is kNone
  FolderFault fault = FolderFault::kNone;
  Error err;
};

// Opens the folder `name` beneath the open folder `parent_fd` (`path` names
// it in messages) as a private folder of ours, one rule for whoever reads
// or writes in it: it must be ours and no one else may write into it, and a
// symbolic link at its place is taken as `links` says. Whatever is found is
// checked on the opened folder itself, never by its name again.
//
// With `make` (a writer's use): a missing folder is made, mode 0700, and a
// folder of ours whose mode is wider than 0700 is narrowed to it. Without,
// a folder others may write into is refused. A folder that a link leads to
// must already be closed to other writers either way (with `make` it is
// then narrowed too): a link is no way to take over a folder others share.
PrivateFolder OpenPrivateFolderAt(int parent_fd, const std::string& name, const std::string& path,
                                  bool make, FolderLink links);

// The same for the folder at `path`; the folders leading to it are taken as
// they are (links followed), and with `make` the missing ones are made, mode
// 0700. A path without "/" is taken in the current folder.
PrivateFolder OpenPrivateFolder(const std::string& path, bool make, FolderLink links);

}  // namespace quendra::base
