#pragma once
// Writes a rendered page or fragment to a response in one piece. No status
// and no content type are set: the server derives the HTML type from the
// bytes. A render that stopped (the client left) writes what it has.

#include "html/writer.h"
#include "server/http.h"

namespace quendra::routes {

inline void RenderTo(server::ResponseWriter& w, const server::Request& r, html::ComponentRef body) {
  std::string out;
  (void)html::RenderToString(r.ctx, &out, body);
  w.Write(out);
}

}  // namespace quendra::routes
