#pragma once
// Files of the static folder.

#include <memory>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "server/http.h"

namespace quendra::server {

// Serves the file of `dir` named by the rest of a "/static/*" route (the
// router's PathParam("*")). GET and HEAD only (405 otherwise). Only regular
// files inside `dir` are served; anything else - missing files, folders,
// "..", absolute names, backslashes, symbolic links that lead out of `dir` -
// answers 404 "404 page not found". Sends Last-Modified and answers a
// matching If-Modified-Since with 304.
Handler StaticHandler(std::string dir);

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
// folder, following symbolic links only as long as they stay inside it.
// `resolved` gets the name whose extension gives the file's type (the
// link's target when the last part is a link). The kernel does the check in
// one call when it can (openat2); links it will not judge (absolute ones,
// a last part that is a link) and kernels without openat2 take the slower
// check that resolves the whole path; `kernel_first` false forces that one.
base::UniqueFd OpenBeneath(const StaticFolder& folder, const std::string& name,
                           std::string& resolved, bool kernel_first = true);

}  // namespace quendra::server
