/*
 * Tests the table that maps numeric handles to objects without owning them. Register hands out a
 * fresh nonzero number, Lookup returns the object while it lives and is registered, and Delete
 * unregisters it. The tests cover numbering, lookups before and after deletion, and an expired
 * object that stays registered. The last test has readers look up deleted handles while the owner
 * keeps registering and deleting.
 */
#include "capture/handle_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace quendra::capture {
namespace {

// Registered objects must derive from HandleTarget; the value lets the test tell which object a
// lookup found.
struct Target : HandleTarget {
  int value = 0;
};

TEST(HandleTable, HandlesAreNeverZeroAndNeverReused) {
  HandleTable table;
  auto t = std::make_shared<Target>();
  std::set<Handle> seen;
  for (int i = 0; i < 100; ++i) {
    const Handle h = table.Register(t);
    EXPECT_NE(h, 0u);
    EXPECT_TRUE(seen.insert(h).second) << "handle " << h << " given out twice";
    // Deleting makes room, yet the number is not handed out again.
    EXPECT_TRUE(table.Delete(h));
  }
  EXPECT_EQ(table.Size(), 0u);
}

TEST(HandleTable, LookupFindsTheObjectUntilDeleted) {
  HandleTable table;
  auto t = std::make_shared<Target>();
  t->value = 7;
  const Handle h = table.Register(t);
  // Lookup returns the base type, so the cast recovers Target to read its value.
  auto found = std::dynamic_pointer_cast<Target>(table.Lookup(h));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->value, 7);

  EXPECT_TRUE(table.Delete(h));
  EXPECT_EQ(table.Lookup(h), nullptr);
  EXPECT_FALSE(table.Delete(h));  // a second delete is harmless
  EXPECT_EQ(table.Lookup(0), nullptr);
  EXPECT_EQ(table.Lookup(h + 1000), nullptr);
}

TEST(HandleTable, DoesNotKeepObjectsAlive) {
  HandleTable table;
  auto t = std::make_shared<Target>();
  const Handle h = table.Register(t);
  std::weak_ptr<Target> weak = t;
  t.reset();
  // Once t is reset, only the weak pointer and the table refer to the object, and it is freed, so
  // the table holds no ownership.
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(table.Lookup(h), nullptr);
  EXPECT_TRUE(table.Contains(h));  // still registered until deleted
}

// Lookups on "audio threads" while the owner registers and deletes: no
// lookup ever sees a deleted object's handle come back to life.
TEST(HandleTable, ConcurrentLookupAndDelete) {
  HandleTable table;
  std::atomic<bool> done{false};
  std::vector<Handle> deleted;
  std::mutex deleted_mu;
  std::atomic<int> resurrected{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        std::vector<Handle> snapshot;
        {
          std::lock_guard lock(deleted_mu);
          snapshot = deleted;
        }
        for (Handle h : snapshot) {
          if (table.Lookup(h)) resurrected.fetch_add(1);
        }
      }
    });
  }
  // Every object stays alive in keep. A lookup that succeeds can therefore only mean a deleted
  // handle still resolves, not that an object happened to survive.
  std::vector<std::shared_ptr<Target>> keep;
  for (int i = 0; i < 2000; ++i) {
    keep.push_back(std::make_shared<Target>());
    const Handle h = table.Register(keep.back());
    ASSERT_NE(table.Lookup(h), nullptr);
    table.Delete(h);
    std::lock_guard lock(deleted_mu);
    deleted.push_back(h);
    // Readers check only the latest 64 deleted handles, which keeps each snapshot copy small.
    if (deleted.size() > 64) deleted.erase(deleted.begin());
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(resurrected.load(), 0);
}

}  // namespace
}  // namespace quendra::capture
