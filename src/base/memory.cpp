#include "base/memory.h"

#include <utility>

namespace quendra::base {
namespace {

thread_local bool t_give_back = false;

}  // namespace

void GiveMemoryBackSoon() { t_give_back = true; }

bool TakeGiveMemoryBack() { return std::exchange(t_give_back, false); }

bool GiveBackAfterRequest(std::size_t body_bytes, std::size_t large_body) {
  const bool asked = TakeGiveMemoryBack();  // first: a large body must not leave it set
  return asked || body_bytes >= large_body;
}

}  // namespace quendra::base
