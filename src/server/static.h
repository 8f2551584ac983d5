#pragma once
// Files of the static folder.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "server/http.h"

namespace quendra::server {

// "text/javascript; charset=utf-8" for "app.js"; "" for an unknown extension.
std::string ContentTypeByExtension(std::string_view name);

// The served folder, opened once: its descriptor and its resolved path
// (ending in '/'). Null when the folder cannot be opened.
struct StaticFolder {
  base::UniqueFd fd;
  std::string root;
};
std::shared_ptr<const StaticFolder> OpenStaticFolder(const std::string& dir);

// Opens `name` (relative, already cleaned, no "..") read-only beneath the
// folder, following symbolic links only as long as they stay inside it: a
// relative link, or an absolute one that spells the folder's resolved path.
// No part of the walk is ever opened outside the folder, whatever changes on
// disk meanwhile. `resolved` gets the file's name in the folder once links
// are followed (its extension gives the file's type). The kernel does it in
// one call when it can (openat2); names it will not judge (an absolute link,
// a last part that is a link) and kernels without openat2 take a walk of one
// part at a time that judges every link it meets; `kernel_first` false
// forces that one.
base::UniqueFd OpenBeneath(const StaticFolder& folder, const std::string& name,
                           std::string& resolved, bool kernel_first = true);

// What the static files may cost.
struct StaticOptions {
  // A larger file answers 404. Files that are not kept are sent a part at a
  // time, never read whole, so this bounds the time of an answer, not its
  // memory.
  std::size_t max_file_bytes = std::size_t{32} << 20;
  // Memory kept for files and their gzip copies between requests; 0 keeps
  // nothing, so that every request reads its file.
  std::size_t cache_bytes = std::size_t{8} << 20;
  // A larger file is sent from disk on each request instead of kept.
  std::size_t cache_file_bytes = std::size_t{1} << 20;
};

class StaticCache;

// Serves the files of `dir` named by the rest of a "/static/*" route (the
// router's PathParam("*")). GET and HEAD only (405 otherwise). Only regular
// files inside `dir` are served; anything else - missing files, folders,
// "..", absolute names, backslashes, symbolic links that lead out of `dir`,
// files over max_file_bytes - answers 404 "404 page not found". Sends
// Last-Modified and answers 304 to an If-Modified-Since that names exactly
// that time (a file replaced by an older one is sent again).
//
// The files are the program's own and every page asks for them, so they are
// kept in memory: a file once it has not changed for a second (a file being
// written is read per request until then). A thread of its own then makes a
// gzip copy of a compressible one, sent to clients that accept gzip (with
// Vary: Accept-Encoding, as the Compress middleware does); until the copy
// is there the file is answered as it is, and no request waits for it.
// Every request checks, by one stat beneath the folder, that its name still
// leads to the same file, unchanged (inode, size, modification and change
// times); a file that changed, went or became a link is read again through
// all the checks above. Safe for concurrent requests.
class StaticFiles {
 public:
  explicit StaticFiles(std::string dir, StaticOptions options = {});
  ~StaticFiles();
  StaticFiles(const StaticFiles&) = delete;
  StaticFiles& operator=(const StaticFiles&) = delete;

  void Serve(ResponseWriter& w, Request& r);
  // The memory kept now, as counted against cache_bytes.
  std::size_t KeptBytes() const;
  // Holds the making of gzip copies (requests go on without them) or lets
  // it go on; and waits until every copy asked for is made.
  void HoldGzipForTesting(bool hold);
  void WaitGzipForTesting();

 private:
  const std::string dir_;
  const StaticOptions options_;
  // Resolved once: a request costs one open beneath it, not a walk of the
  // whole path. A folder missing at start-up is looked for again per
  // request, and nothing is kept for it.
  const std::shared_ptr<const StaticFolder> opened_;
  const std::unique_ptr<StaticCache> cache_;
};

// A handler serving StaticFiles(dir, options).
Handler StaticHandler(std::string dir, StaticOptions options = {});

}  // namespace quendra::server
