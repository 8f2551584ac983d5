/*
 * Keeps a mutex-guarded map from increasing integer handles to weak references; every operation
 * takes the one lock, and Handles() gives the single process-wide table, built on first use.
 */
#include "capture/handle_table.h"

namespace quendra::capture {

Handle HandleTable::Register(std::weak_ptr<HandleTarget> target) {
  std::lock_guard lock(mu_);
  const Handle h = next_++;
  targets_.emplace(h, std::move(target));
  return h;
}

std::shared_ptr<HandleTarget> HandleTable::Lookup(Handle handle) const {
  std::lock_guard lock(mu_);
  auto it = targets_.find(handle);
  if (it == targets_.end()) return nullptr;
  // An entry whose object is gone stays in the map until Delete, but lock() then yields nullptr.
  return it->second.lock();
}

bool HandleTable::Delete(Handle handle) {
  std::lock_guard lock(mu_);
  return targets_.erase(handle) > 0;
}

bool HandleTable::Contains(Handle handle) const {
  std::lock_guard lock(mu_);
  return targets_.count(handle) > 0;
}

size_t HandleTable::Size() const {
  std::lock_guard lock(mu_);
  return targets_.size();
}

HandleTable& Handles() {
  static HandleTable table;
  return table;
}

}  // namespace quendra::capture
