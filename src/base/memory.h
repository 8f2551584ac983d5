#pragma once
// Freed memory handed back to the system once a piece of work is done.

namespace quendra::base {

// Asks for freed memory to go back to the system when the work under way on
// this thread is done: for work that held a large amount for a while, such
// as a large backend answer. The local server does it once it has answered
// the request being served on the thread.
void GiveMemoryBackSoon();

// Whether GiveMemoryBackSoon was called on this thread since the last call.
bool TakeGiveMemoryBack();

}  // namespace quendra::base
