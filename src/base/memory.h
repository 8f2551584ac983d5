#pragma once
// Freed memory handed back to the system once a piece of work is done.

#include <cstddef>

namespace quendra::base {

// Asks for freed memory to go back to the system when the work under way on
// this thread is done: for work that held a large amount for a while, such
// as a large backend answer. The local server does it once it has answered
// the request being served on the thread.
void GiveMemoryBackSoon();

// Whether GiveMemoryBackSoon was called on this thread since the last call.
bool TakeGiveMemoryBack();

// Whether freed memory should go back now that a request served on this
// thread is done: after a request body of at least `large_body` bytes, or
// when the request's work asked for it. The ask is taken either way, so it
// never carries over to the thread's next request.
bool GiveBackAfterRequest(std::size_t body_bytes, std::size_t large_body);

}  // namespace quendra::base
