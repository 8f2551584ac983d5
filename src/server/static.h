#pragma once
// Files of the static folder.

#include <string>
#include <string_view>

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

}  // namespace quendra::server
