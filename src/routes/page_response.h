#pragma once
// Renders a component as the whole answer to a request.

#include "html/writer.h"
#include "server/http.h"

namespace quendra::routes {

// Status 200 (unless the handler set one), Content-Type
// "text/html; charset=utf-8", and `page` rendered under the request's
// cancellation context. Answers the render's error (which callers may
// ignore: a client that went away gets nothing more anyway).
html::Error RenderPage(server::ResponseWriter& w, const server::Request& r,
                       html::ComponentRef page);

}  // namespace quendra::routes
