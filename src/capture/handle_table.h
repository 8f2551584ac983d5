#pragma once
// Native callbacks find their capture object through an integer handle,
// never through its address: a callback that arrives after the object has
// gone finds nothing instead of freed memory.

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace quendra::capture {

using Handle = uintptr_t;

// The kinds of object a handle can stand for.
class HandleTarget {
 public:
  virtual ~HandleTarget() = default;
};

class HandleTable {
 public:
  // A new handle for `target`: never 0 and never given out twice. The table
  // does not keep the object alive.
  Handle Register(std::weak_ptr<HandleTarget> target);

  // The object, or nullptr for an unknown or deleted handle, or an object
  // already destroyed. Safe on audio threads: one short critical section.
  std::shared_ptr<HandleTarget> Lookup(Handle handle) const;

  // Forgets the handle; deleting an unknown or deleted handle does nothing.
  // Answers whether it was registered.
  bool Delete(Handle handle);

  bool Contains(Handle handle) const;
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  Handle next_ = 1;
  std::unordered_map<Handle, std::weak_ptr<HandleTarget>> targets_;
};

// The process-wide table that the delivery callbacks use.
HandleTable& Handles();

}  // namespace quendra::capture
