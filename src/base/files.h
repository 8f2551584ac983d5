#pragma once
// Small files at places that a user or another program controls (the
// configuration, the sign-in file, a recording on the Desktop): read without
// ever blocking and only when they are regular files; written through a
// private temporary file that is renamed over the place, so that whatever
// stood there (a link, a pipe) is replaced and never written through.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace quendra::base {

enum class LinkAtPlace {
  kFollow,  // a symbolic link at the path itself is read through
  kRefuse,  // ... or refused
};

// Reads the whole file at `path` into `out`, at most `max_bytes`. Opened
// non-blocking, so that a FIFO or a device there cannot hold the caller;
// anything but a regular file is refused before a byte is read. Answers ""
// or the failure: "open PATH: reason", "read PATH: not a regular file",
// "read PATH: file larger than N bytes".
std::string ReadRegularFile(const std::string& path, std::size_t max_bytes, std::string* out,
                            LinkAtPlace links = LinkAtPlace::kFollow);

// The reading half of ReadRegularFile, for a caller that opened `fd` itself
// (to check more of it first): refuses anything but a regular file, then
// reads at most `max_bytes` into `out`. `path` only names it in messages.
std::string ReadOpenFile(int fd, const std::string& path, std::size_t max_bytes, std::string* out);

// Writes `data` to a fresh file of mode 0600 named PATH.tmp-XXXXXX beside
// `path` and renames it over `path`: readers see the old content or the new,
// never a part, and a failed write removes its temporary file. The folder
// must exist. `sync` puts the data on disk before the rename (worth it for a
// small file that matters, not for a large diagnostic one). Answers "" or
// the failure ("open PATH: reason", "write PATH: ...", "rename PATH: ...").
std::string ReplaceFile(const std::string& path, std::string_view data, bool sync);

// Creates a fresh file of mode 0600 named PATH.tmp-XXXXXX beside `path` and
// sets `*tmp` to its name. Answers the descriptor, or an empty one with
// `*err` set ("open PATH: reason").
UniqueFd CreateFileBeside(const std::string& path, std::string* tmp, std::string* err);

// Makes the open folder `dir_fd` (at `path`, for messages) private to us:
// refused when another user owns it, tightened to mode 0700 when it is
// wider. Answers "" or the failure.
std::string MakeFolderPrivate(int dir_fd, const std::string& path);

}  // namespace quendra::base
