#pragma once
// The small navigation handlers: the start page, the sign-in page and the
// older addresses of a call's page.

#include "server/http.h"

namespace quendra::routes {

// 303 to /home when signed in, else to /login.
void IndexGet(server::ResponseWriter& w, server::Request& r);
// The sign-in page, whatever the sign-in state.
void LoginGet(server::ResponseWriter& w, server::Request& r);
// /recordings/{id} and /app/calls/{id}: 302 to the call's page.
void RecordingToCallRedirect(server::ResponseWriter& w, server::Request& r);
void CallDetailRedirect(server::ResponseWriter& w, server::Request& r);

}  // namespace quendra::routes
