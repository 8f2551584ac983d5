#include "base/memory.h"

#include <utility>

namespace quendra::base {
namespace {

thread_local bool t_give_back = false;

}  // namespace

void GiveMemoryBackSoon() { t_give_back = true; }

bool TakeGiveMemoryBack() { return std::exchange(t_give_back, false); }

}  // namespace quendra::base
